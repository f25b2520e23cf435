#include "base/app_log.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t log_reply_bytes = 98'304;

fs::path log_path()
{
    return data_dir() / "fernwick.log";
}

}

void append_app_log(std::string_view message)
{
    // O_APPEND puts each line at the current end even while the core writes too;
    // the file is opened per line so nothing is held between calls.
    int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = fmt::format("[{}] {}\n", local_time_text("%H:%M:%S"), message);
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

void log_app_error(std::string_view description)
{
    append_app_log(fmt::format("[App LỖI] {}", description));
}

nlohmann::ordered_json read_log()
{
    auto path = log_path();
    struct stat info {};
    std::uint64_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["size"] = size;
    reply["text"] = read_file_tail(path, log_reply_bytes);
    return reply;
}
