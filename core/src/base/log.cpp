#include "base/log.hpp"

#include "base/time.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

inline constexpr std::uintmax_t max_log_size = 2 * 1024 * 1024;

struct LogFile {
    std::mutex lock;
    std::optional<int> fd;
};

LogFile& log_file()
{
    static LogFile file;
    return file;
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

} // namespace

void open_log_file(const std::filesystem::path& data)
{
    namespace fs = std::filesystem;
    auto path = data / "fernwick.log";
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > max_log_size)
        fs::remove(path, ec);

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_all(fd, fmt::format("=== Fernwick ({}) mở lúc {} ===\n", build_tag, local_time_text("%H:%M:%S %d/%m/%Y")));
    std::lock_guard guard(log_file().lock);
    log_file().fd = fd;
}

void log_line(std::string_view level, std::string_view message)
{
    {
        // One fwrite per line keeps lines of different threads from mixing on the console.
        auto line = fmt::format("{}\n", message);
        FILE* stream = level == "warn" ? stderr : stdout;
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
    }
    auto& file = log_file();
    std::lock_guard guard(file.lock);
    if (!file.fd)
        return;
    write_all(*file.fd, fmt::format("[{}] {}\n", local_time_text("%H:%M:%S"), message));
}
