/*
 * Reads files into strings and turns a stat result into a stamp for comparing versions. The
 * bounded path opens without blocking, checks the type, then runs the read loop, which leaves
 * closing the descriptor to its caller. Failure is an empty optional, while an empty file gives an
 * empty string.
 */
#include "base/file_reader.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // Copying zero bytes sets failbit on `content`, not on `in`, so an empty file still passes.
    if (in.bad())
        return std::nullopt;
    return content.str();
}

std::optional<std::string> read_bounded(int fd, std::size_t most)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
        // Tested after the append: with `most` at 4096, 4096 bytes pass and 4097 fail, and `text`
        // never exceeds `most` by more than one chunk.
        if (text.size() > most)
            return std::nullopt;
    }
}

std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t most)
{
    // Opening a FIFO without O_NONBLOCK waits for a writer; the type is judged on the opened file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
        text = read_bounded(fd, most);
    ::close(fd);
    return text;
}

namespace {

// Well above the tick of any file system's clock (FAT's two seconds included).
inline constexpr std::int64_t settle_ns = 3'000'000'000;

std::int64_t nanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

std::optional<FileStamp> settled_stamp(const struct stat& info)
{
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    FileStamp stamp { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim) };
    // Both ages count, since setting the modified time back still renews the change time: 10 s and
    // 1 s give nothing. A time in the future gives a negative age, so nothing either.
    if (now - stamp.modified_ns < settle_ns || now - stamp.changed_ns < settle_ns)
        return std::nullopt;
    return stamp;
}
