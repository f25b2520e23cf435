#include "base/log.hpp"

#include "base/settings.hpp"
#include "base/time.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline constexpr std::uintmax_t max_log_size = 2 * 1024 * 1024;
inline constexpr std::uintmax_t run_log_size = 4 * max_log_size;

// A game whose timer throws writes the same lines for as long as it runs. Each text
// reaches the file this many times a window (FW_LOG_REPEAT_WINDOW_MS, a minute); the
// rest are counted, and told once when the window is over. Texts beyond the table's
// size are written as they come.
inline constexpr std::size_t repeats_per_window = 20;
inline constexpr std::size_t repeat_table_size = 64;
inline constexpr std::size_t repeat_quote_length = 120;

// A game that throws errors of megabytes from a timer would otherwise grow the console
// and the file by as much every time; the start of a line says what it is about.
inline constexpr std::size_t max_line_bytes = 4096;

struct RepeatCount {
    std::size_t written = 0;
    std::size_t dropped = 0;
};

struct LogFile {
    std::mutex lock;
    std::optional<int> fd;
    std::filesystem::path path;
    // During a run the file is set aside as fernwick.log.1 once it grows past this
    // (FW_LOG_ROTATE_BYTES). By default it is well above the size beyond which a start
    // removes the file, so that a file a start kept goes on as it is.
    std::uintmax_t rotate_size = run_log_size;
    // The file's size as last seen plus what was written since, so that the file is
    // looked at only once it may have grown past the rotation size.
    std::uintmax_t size_seen = 0;
    std::chrono::milliseconds repeat_window = std::chrono::minutes(1);
    std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
    std::map<std::string, RepeatCount, std::less<>> repeats;
};

LogFile& log_file()
{
    static LogFile file;
    return file;
}

std::atomic<bool> debug_on { false };

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

// The message as it is written: past the bound it is cut at the start of a character
// and says how many bytes were left out. Cut before the repeat table sees it, which
// would otherwise keep whole messages as its keys.
std::string_view bounded_message(std::string_view message, std::string& cut)
{
    if (message.size() <= max_line_bytes)
        return message;
    // A character has at most three bytes after its first; text that is no UTF-8 is cut anywhere.
    std::size_t end = max_line_bytes;
    while (end > max_line_bytes - 3 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80)
        --end;
    cut = fmt::format("{}… (cắt bớt {} byte)", message.substr(0, end), message.size() - end);
    return cut;
}

// Under the lock.
void append_to_file(LogFile& file, std::string_view text)
{
    write_all(*file.fd, text);
    file.size_seen += text.size();
}

std::string header_line()
{
    return fmt::format("=== Fernwick ({}) mở lúc {} ===\n", build_tag, local_time_text("%H:%M:%S %d/%m/%Y"));
}

std::string file_line(std::string_view message)
{
    return fmt::format("[{}] {}\n", local_time_text("%H:%M:%S"), message);
}

// Under the lock: the counts of the window that ended, told in the file; then a new window.
void close_repeat_window(LogFile& file, std::chrono::steady_clock::time_point now)
{
    if (now - file.window_start < file.repeat_window)
        return;
    for (auto const& [text, count] : file.repeats) {
        if (count.dropped == 0 || !file.fd)
            continue;
        auto first_line = std::string_view(text).substr(0, text.find('\n'));
        auto quoted = first_line.size() > repeat_quote_length ? std::string(first_line.substr(0, repeat_quote_length)) + "…"
                                                              : std::string(first_line);
        append_to_file(file, file_line(fmt::format("[Nhật ký] Bỏ bớt {} dòng lặp lại: {}", count.dropped, quoted)));
    }
    file.repeats.clear();
    file.window_start = now;
}

// Under the lock: whether this text still has room in the file this minute.
bool within_repeat_budget(LogFile& file, std::string_view message)
{
    auto found = file.repeats.find(message);
    if (found == file.repeats.end()) {
        if (file.repeats.size() < repeat_table_size)
            file.repeats.emplace(std::string(message), RepeatCount { 1, 0 });
        return true;
    }
    if (found->second.written < repeats_per_window) {
        ++found->second.written;
        return true;
    }
    ++found->second.dropped;
    return false;
}

// Under the lock: sets the grown file aside and goes on in a fresh one. The desktop
// program opens the file by its name for every line, so it follows at once.
void rotate_when_large(LogFile& file)
{
    if (file.size_seen <= file.rotate_size)
        return;
    struct stat info {};
    if (::fstat(*file.fd, &info) != 0)
        return;
    file.size_seen = static_cast<std::uintmax_t>(info.st_size); // cut short by someone else, say
    if (file.size_seen <= file.rotate_size)
        return;
    auto aside = file.path;
    aside += ".1";
    std::error_code ec;
    std::filesystem::rename(file.path, aside, ec);
    if (ec)
        return; // the file keeps growing rather than losing what it holds
    int fresh = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fresh < 0)
        return; // the set-aside file takes the lines meanwhile
    ::close(*file.fd);
    file.fd = fresh;
    file.size_seen = 0;
    append_to_file(file, header_line());
}

bool is_null_device(int fd)
{
    struct stat stream {};
    struct stat null {};
    return ::fstat(fd, &stream) == 0 && S_ISCHR(stream.st_mode) && ::stat("/dev/null", &null) == 0
        && stream.st_rdev == null.st_rdev;
}

// The desktop program starts the core with its console on /dev/null; a line written
// there would still cost a call for every line.
bool console_discarded(FILE* stream)
{
    static const bool out_discarded = is_null_device(STDOUT_FILENO);
    static const bool error_discarded = is_null_device(STDERR_FILENO);
    return stream == stdout ? out_discarded : stream == stderr && error_discarded;
}

void write_console(FILE* stream, std::string_view message)
{
    if (console_discarded(stream))
        return;
    // One fwrite per line keeps lines of different threads from mixing on the console.
    auto line = fmt::format("{}\n", message);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// A peer can repeat a connection error as often as it reconnects, so debug lines keep
// to the repeat budget on the console too, not only in the file.
void log_debug_line(std::string_view message)
{
    if (!debug_logging())
        return;
    std::string cut;
    message = bounded_message(message, cut);
    auto& file = log_file();
    std::lock_guard guard(file.lock);
    close_repeat_window(file, std::chrono::steady_clock::now());
    if (!within_repeat_budget(file, message))
        return;
    write_console(stdout, message);
    if (!file.fd)
        return;
    append_to_file(file, file_line(message));
    rotate_when_large(file);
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
    auto& file = log_file();
    std::lock_guard guard(file.lock);
    file.fd = fd;
    file.path = path;
    struct stat info {};
    file.size_seen = ::fstat(fd, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    append_to_file(file, header_line());
    file.rotate_size = number_setting("FW_LOG_ROTATE_BYTES", 1024, 1u << 30).value_or(run_log_size);
    file.repeat_window = millis_setting("FW_LOG_REPEAT_WINDOW_MS", file.repeat_window);
}

void set_debug_logging(bool on)
{
    debug_on.store(on, std::memory_order_relaxed);
}

bool debug_logging()
{
    return debug_on.load(std::memory_order_relaxed);
}

void log_line(std::string_view level, std::string_view message)
{
    if (level == "debug") {
        log_debug_line(message);
        return;
    }
    std::string cut;
    message = bounded_message(message, cut);
    write_console(level == "warn" ? stderr : stdout, message);
    auto& file = log_file();
    std::lock_guard guard(file.lock);
    if (!file.fd)
        return;
    close_repeat_window(file, std::chrono::steady_clock::now());
    if (!within_repeat_budget(file, message))
        return;
    append_to_file(file, file_line(message));
    rotate_when_large(file);
}
