#include "base/files.hpp"

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string errno_text(int code)
{
    return std::strerror(code);
}

std::expected<void, std::string> write_all(const fs::path& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            ::close(fd);
            return std::unexpected(errno_text(code));
        }
        done += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0)
        return std::unexpected(errno_text(errno));
    return {};
}

}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes)
{
    std::error_code ignored;
    if (!target.empty() && target.has_parent_path())
        fs::create_directories(target.parent_path(), ignored);
    std::string name = target.has_filename() ? valid_utf8(target.filename().string()) : "file";
    auto temporary = target;
    temporary.replace_filename(name + ".tmp");
    if (auto written = write_all(temporary, bytes); !written)
        return written;
    if (::rename(temporary.c_str(), target.c_str()) == 0)
        return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    if (::rename(temporary.c_str(), target.c_str()) == 0)
        return {};
    ::unlink(temporary.c_str());
    return write_all(target, bytes);
}

std::expected<void, std::string> write_file_unique(const fs::path& target, std::string_view bytes)
{
    std::error_code ignored;
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ignored);
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    ::fchmod(fd, 0644);
    std::size_t done = 0;
    int code = 0;
    while (done < bytes.size() && code == 0) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno != EINTR)
            code = errno;
        else if (written > 0)
            done += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0 && code == 0)
        code = errno;
    if (code == 0 && ::rename(pattern.c_str(), target.c_str()) != 0)
        code = errno;
    if (code != 0) {
        ::unlink(pattern.c_str());
        return std::unexpected(errno_text(code));
    }
    return {};
}

std::string valid_utf8(std::string_view bytes)
{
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
    return valid_utf8(bytes);
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    std::string bytes;
    char buffer[65536];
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
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(const char* format)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

std::string file_timestamp()
{
    return local_time_text("%Y-%m-%d_%H%M");
}
