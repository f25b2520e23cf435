#include "music/staged_file.hpp"

#include "base/random.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view staged_prefix = ".dang-luu-";
constexpr std::string_view staged_suffix = ".tmp";
constexpr std::size_t staged_random_length = 16;

// Flushes a folder's entries, so that a rename into it survives a power cut as well.
void sync_folder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The file under its new name is complete and durable already; a folder that cannot
    // be flushed leaves the rename to the system's own writeback, nothing to report.
    (void)::fsync(fd);
    ::close(fd);
}

int make_durable_and_close(int fd)
{
    int failure = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && !failure)
        failure = errno;
    return failure;
}

// Renames without replacing: the name is taken only when nothing holds it, links included.
int rename_no_replace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    // A file system without that rename: a hard link is refused on a taken name as well.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

} // namespace

std::string file_error_text(const fs::path& path, int code)
{
    return fmt::format("{}: {}", path.string(), std::strerror(code));
}

bool is_staged_name(std::string_view name)
{
    if (name.size() != staged_prefix.size() + staged_random_length + staged_suffix.size() || !name.starts_with(staged_prefix)
        || !name.ends_with(staged_suffix))
        return false;
    auto random = name.substr(staged_prefix.size(), staged_random_length);
    return random.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

fs::path staged_path(const fs::path& folder)
{
    return folder / fmt::format("{}{}{}", staged_prefix, random_id(staged_random_length), staged_suffix);
}

std::expected<void, std::string> write_staged_file(const fs::path& folder, const std::string& name, const StagedFill& fill)
{
    auto target = folder / name;
    fs::path staged;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        staged = staged_path(folder);
        fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && (errno != EEXIST || attempt >= 3))
            return std::unexpected(file_error_text(target, errno));
    }
    auto filled = fill(fd, target);
    int failure = make_durable_and_close(fd);
    if (filled && !failure)
        failure = rename_no_replace(staged, target);
    if (!filled || failure) {
        ::unlink(staged.c_str());
        return std::unexpected(filled ? file_error_text(target, failure) : filled.error());
    }
    sync_folder(folder);
    return {};
}

std::expected<void, std::string> publish_staged_file(const fs::path& written, const fs::path& target)
{
    int fd = ::open(written.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(file_error_text(written, errno));
    if (int failure = make_durable_and_close(fd))
        return std::unexpected(file_error_text(written, failure));
    if (::rename(written.c_str(), target.c_str()) != 0)
        return std::unexpected(file_error_text(target, errno));
    sync_folder(target.parent_path());
    return {};
}

void remove_staged_leftovers(const fs::path& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_staged_name(it->path().filename().string()))
            continue;
        std::error_code entry_error;
        if (!fs::is_regular_file(it->symlink_status(entry_error)) || entry_error)
            continue;
        // A leftover that cannot go now is tried again at the next opening; it is never listed.
        fs::remove(it->path(), entry_error);
    }
}
