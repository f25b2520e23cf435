// File access for scripts. Each call is a thin, synchronous layer over the system's
// file calls; failures come back as false or undefined, never as exceptions.
#include "base/file_writer.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "script/encodings.hpp"
#include "script/host_args.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A NUL would silently cut the path short at the system call; such a path names nothing.
bool usable(const std::string& path)
{
    return !contains_nul(path);
}

// The whole content of a regular file. Other kinds (fifos, devices) are refused so
// that a script cannot stall its line on a read that never ends.
std::optional<std::string> read_regular_file(const std::string& path)
{
    if (!usable(path))
        return std::nullopt;
    // O_NONBLOCK keeps open from waiting for a writer when the path is a fifo, so the type check
    // below gets its turn. That check uses the descriptor, so it judges the very file that will be
    // read, even if the path is replaced in between.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    // The size is only a hint for the reservation. The loop reads until end of file, so a file
    // that grows meanwhile, or reports size 0 but has content, is still read through.
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        auto got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the call before any data arrived; this is no failure, so the read
        // is repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

// Passed by value to the write step, so that a step which keeps the data can move both strings
// out.
struct FileContent {
    std::string path;
    std::string content;
};

// A host function that writes a whole file: false when its arguments name nothing to write.
template<class Write>
jsrt::HostResult whole_file_write(const jsrt::Args& args, std::string_view function, Write write)
{
    // Both arguments are read before failed() is tested, so a wrong path type throws a TypeError
    // in the script, while unreadable data or a path with a NUL only gives false.
    HostArgs in(args, function, 2);
    auto path = in.text(0);
    auto data = in.bytes(1);
    if (in.failed())
        return in.error();
    if (!data || !usable(path))
        return false;
    return write(FileContent { std::move(path), std::string(reinterpret_cast<const char*>(data->data()), data->size()) });
}

bool append_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    if (!usable(path))
        return false;
    // O_APPEND puts each write at the file's current end, whoever else has extended it. A missing
    // file is created with mode 0666 less the umask, and O_NONBLOCK makes opening a fifo without a
    // reader fail at once instead of waiting.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // One write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the
    // 4 from offset 6. With no bytes at all the loop is skipped, yet the open above has already
    // created the file.
    while (done < bytes.size()) {
        auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // What earlier rounds wrote stays in the file, so false does not mean that nothing was
        // appended.
        if (wrote <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Some file systems report a write error only at close, so its result counts too.
    return ::close(fd) == 0;
}

} // namespace

jsrt::HostResult host_fs_exists(const jsrt::Args& args)
{
    HostArgs in(args, "fsExists", 1);
    auto path = in.text(0);
    if (in.failed())
        return in.error();
    struct stat info {};
    // stat follows symbolic links, so a link whose target is gone counts as not existing.
    return usable(path) && !path.empty() && ::stat(path.c_str(), &info) == 0;
}

jsrt::HostResult host_fs_read_text(const jsrt::Args& args)
{
    HostArgs in(args, "fsReadText", 1);
    auto path = in.text(0);
    if (in.failed())
        return in.error();
    auto content = read_regular_file(path);
    if (!content)
        return jsrt::Undefined {};
    // Invalid UTF-8 is replaced on the way, so the text can differ from the stored bytes;
    // host_fs_read_bytes hands them over unchanged. An empty file gives an empty string, not
    // undefined.
    return to_valid_utf8(*content);
}

jsrt::HostResult host_fs_read_bytes(const jsrt::Args& args)
{
    HostArgs in(args, "fsReadBytes", 1);
    auto path = in.text(0);
    if (in.failed())
        return in.error();
    auto content = read_regular_file(path);
    if (!content)
        return jsrt::Undefined {};
    return jsrt::ByteBuffer { std::vector<std::uint8_t>(content->begin(), content->end()) };
}

jsrt::HostResult host_fs_write(const jsrt::Args& args)
{
    return whole_file_write(args, "fsWrite", [](FileContent file) { return write_file_atomic(file.path, file.content).has_value(); });
}

// The periodic saves of a game's state: the writer thread waits for the disk, so a
// slow one does not hold up the line's events.
jsrt::HostResult host_fs_write_queued(const jsrt::Args& args)
{
    return whole_file_write(args, "fsWriteQueued", [](FileContent file) {
        // True says only that the write was handed to the queue; a failure on disk later does not
        // reach the script through this call.
        queue_file_write(std::move(file.path), std::move(file.content));
        return true;
    });
}

// A save whose outcome must be known, written after the queued ones of its file.
jsrt::HostResult host_fs_write_in_turn(const jsrt::Args& args)
{
    return whole_file_write(args, "fsWriteInTurn", [](FileContent file) {
        return write_file_in_turn(std::move(file.path), std::move(file.content)).has_value();
    });
}

jsrt::HostResult host_fs_append(const jsrt::Args& args)
{
    HostArgs in(args, "fsAppend", 2);
    auto path = in.text(0);
    auto data = in.bytes(1);
    if (in.failed())
        return in.error();
    if (!data)
        return false;
    return append_bytes(path, *data);
}

jsrt::HostResult host_fs_readdir(const jsrt::Args& args)
{
    HostArgs in(args, "fsReaddir", 1);
    auto path = in.text(0);
    if (in.failed())
        return in.error();
    if (!usable(path))
        return jsrt::Undefined {};
    DIR* folder = ::opendir(path.c_str());
    if (!folder)
        return jsrt::Undefined {};
    // Entries keep the order in which the system lists them, which is not sorted. The script
    // receives the array as JSON text.
    Json entries = Json::array();
    while (dirent* entry = ::readdir(folder)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems do not fill in the entry type, so it is looked up. AT_SYMLINK_NOFOLLOW
        // keeps the answer in line with d_type, which describes the link itself: a link to a
        // folder has "dir" false either way.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            // The entry may have been removed since it was listed; it is left out and the listing
            // goes on.
            if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            is_dir = S_ISDIR(info.st_mode);
        }
        entries.push_back(Json { { "name", to_valid_utf8(name) }, { "dir", is_dir } });
    }
    ::closedir(folder);
    return json_dump(entries);
}

jsrt::HostResult host_fs_stat(const jsrt::Args& args)
{
    HostArgs in(args, "fsStat", 1);
    auto path = in.text(0);
    if (in.failed())
        return in.error();
    struct stat info {};
    // Links are followed, so the status is that of the target, unlike the "dir" flag of
    // host_fs_readdir.
    if (!usable(path) || path.empty() || ::stat(path.c_str(), &info) != 0)
        return jsrt::Undefined {};
    bool is_dir = S_ISDIR(info.st_mode);
    // Whole milliseconds since 1970: 12 s and 345678901 ns give 12000 + 345 = 12345. Times before
    // 1970 stay 0.
    std::int64_t mtime = 0;
    if (info.st_mtim.tv_sec >= 0)
        mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    // A folder reports size 0 whatever the system says, and everything that is not a folder counts
    // as a file, devices included.
    Json status {
        { "size", is_dir ? 0 : static_cast<std::uint64_t>(info.st_size) },
        { "mtimeMs", static_cast<double>(mtime) },
        { "isFile", !is_dir },
        { "isDir", is_dir },
    };
    return json_dump(status);
}

jsrt::HostResult host_fs_mkdir(const jsrt::Args& args)
{
    HostArgs in(args, "fsMkdir", 1);
    auto path = in.text(0);
    if (in.failed())
        return in.error();
    std::error_code ignored;
    // Missing parents are created too, and a folder that already exists is no error. The script
    // gets undefined whether or not this worked, so it has to check for the folder itself if that
    // matters.
    if (usable(path) && !path.empty())
        fs::create_directories(path, ignored);
    return jsrt::Undefined {};
}

jsrt::HostResult host_fs_rm(const jsrt::Args& args)
{
    HostArgs in(args, "fsRm", 1);
    auto path = in.text(0);
    if (in.failed())
        return in.error();
    if (!usable(path) || path.empty())
        return jsrt::Undefined {};
    // stat looks through a link and lstat at the link itself. When stat fails, the path is missing
    // or a dangling link, and unlink removes the latter. Only a real folder is deleted with its
    // content; for a link to a folder the link goes and the target stays.
    struct stat target {}, link {};
    std::error_code ignored;
    if (::stat(path.c_str(), &target) != 0) {
        ::unlink(path.c_str());
    } else if (S_ISDIR(target.st_mode) && ::lstat(path.c_str(), &link) == 0 && !S_ISLNK(link.st_mode)) {
        // Links found inside the folder are removed as links, without descending into their
        // targets.
        fs::remove_all(path, ignored);
    } else {
        ::unlink(path.c_str());
    }
    return jsrt::Undefined {};
}

jsrt::HostResult host_fs_rename(const jsrt::Args& args)
{
    HostArgs in(args, "fsRename", 2);
    auto from = in.text(0);
    auto to = in.text(1);
    if (in.failed())
        return in.error();
    if (!usable(from) || !usable(to))
        return false;
    std::error_code ec;
    // An existing target file is replaced. A move to another file system fails and gives false,
    // since rename does not copy.
    fs::rename(from, to, ec);
    return !ec;
}

jsrt::HostResult host_fs_copy(const jsrt::Args& args)
{
    HostArgs in(args, "fsCopy", 2);
    auto from = in.text(0);
    auto to = in.text(1);
    if (in.failed())
        return in.error();
    if (!usable(from) || !usable(to))
        return false;
    std::error_code ec;
    // Overwrites an existing target file. A source that is a folder is an error here, which gives
    // false.
    bool copied = fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return copied && !ec;
}
