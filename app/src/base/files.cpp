/*
 * Reads and writes whole files and gives the time texts used beside them. A replacing write goes
 * to a temporary in the target's folder, is synced and renamed over the target, and then the
 * folder is synced; as long as the rename works, a reader sees the old content or the new one. The
 * two public writers differ only in what happens when the rename fails.
 */
#include "base/files.hpp"

#include <glib.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string errno_text(int code)
{
    return std::strerror(code);
}

// Writes all bytes and makes them durable before the descriptor is closed, in every case.
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since close may overwrite errno.
            int code = errno;
            ::close(fd);
            return std::unexpected(errno_text(code));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Without this a power cut soon after the rename can leave the new name on an empty file.
    if (::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        return std::unexpected(errno_text(code));
    }
    if (::close(fd) != 0)
        return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> write_in_place(const fs::path& path, std::string_view bytes)
{
    // Empties the file before writing, so a failure midway leaves it cut short; replace_file comes
    // here only as a last resort.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    return write_and_close(fd, bytes);
}

std::uint32_t random_tag()
{
    std::uint32_t tag = 0;
    // Retried when a signal interrupts it. On another error the tag stays 0 and the exclusive open
    // still guards against a clash.
    while (::getrandom(&tag, sizeof tag, 0) < 0 && errno == EINTR) {
    }
    return tag;
}

// A temporary beside the target that no other write uses: its name carries a
// random part and it is made exclusively. Nothing stays behind when it fails.
std::expected<fs::path, std::string> write_temporary(const fs::path& target, std::string_view bytes)
{
    // A path such as "dir/" has no file name, so the temporary is called after "file".
    std::string name = target.has_filename() ? valid_utf8(target.filename().string()) : "file";
    for (int attempt = 0;; ++attempt) {
        auto temporary = target;
        // Same folder as the target, because rename cannot cross file systems.
        temporary.replace_filename(fmt::format(".{}.{:08x}.tmp", name, random_tag()));
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Only a taken name is worth a new tag; after the fourth try the error is returned.
            if (errno == EEXIST && attempt < 3)
                continue;
            return std::unexpected(errno_text(errno));
        }
        ::fchmod(fd, 0644);
        if (auto written = write_and_close(fd, bytes); !written) {
            ::unlink(temporary.c_str());
            return std::unexpected(written.error());
        }
        return temporary;
    }
}

// The rename itself is kept only once the folder's entry is on the disk.
void sync_folder(const fs::path& target)
{
    auto folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

enum class Fallback { in_place, none };

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes, Fallback fallback)
{
    // Not reported here: if the folder is really missing, opening the temporary fails and gives
    // the error.
    std::error_code ignored;
    if (!target.empty() && target.has_parent_path())
        fs::create_directories(target.parent_path(), ignored);
    auto temporary = write_temporary(target, bytes);
    if (!temporary)
        return std::unexpected(temporary.error());
    bool renamed = ::rename(temporary->c_str(), target.c_str()) == 0;
    if (!renamed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        renamed = ::rename(temporary->c_str(), target.c_str()) == 0;
    }
    if (renamed) {
        sync_folder(target);
        return {};
    }
    int code = errno;
    ::unlink(temporary->c_str());
    if (fallback == Fallback::none)
        return std::unexpected(errno_text(code));
    // Gives up the all-or-nothing replacement to get the bytes stored at all.
    return write_in_place(target, bytes);
}

}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes)
{
    return replace_file(target, bytes, Fallback::in_place);
}

std::expected<void, std::string> write_file_unique(const fs::path& target, std::string_view bytes)
{
    // A failed rename leaves the target as it was and returns the error.
    return replace_file(target, bytes, Fallback::none);
}

std::string valid_utf8(std::string_view bytes)
{
    // An empty view may carry a null pointer, which GLib does not accept.
    if (bytes.empty())
        return {};
    gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(fixed);
    g_free(fixed);
    return text;
}

std::string read_file_tail(const fs::path& path, std::uint64_t max_bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info {};
    std::uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // For 1,000 bytes and a limit of 300, reading starts at 700. A failed fstat counts as size 0
    // and gives an empty text.
    std::uint64_t wanted = std::min(size, max_bytes);
    ::lseek(fd, static_cast<off_t>(size - wanted), SEEK_SET);
    std::string bytes(wanted, '\0');
    std::size_t got = 0;
    while (got < wanted) {
        ssize_t count = ::read(fd, bytes.data() + got, wanted - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    ::close(fd);
    bytes.resize(got);
    // The cut can fall inside a character; its leftover bytes are replaced here.
    return valid_utf8(bytes);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    std::string bytes;
    char buffer[65536];
    // Reads to the end without asking for a size, and returns the bytes unrepaired, unlike
    // read_file_tail.
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            int code = errno;
            ::close(fd);
            return std::unexpected(errno_text(code));
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}

std::int64_t now_ms()
{
    using namespace std::chrono;
    // Wall-clock time, which can jump when the clock is set; unfit for measuring spans.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(const char* format)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[64];
    // Gives 0 when the text does not fit into 64 bytes, which makes the result empty.
    std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

std::string file_timestamp()
{
    // Exact to the minute, so two calls within one minute give the same text.
    return local_time_text("%Y-%m-%d_%H%M");
}
