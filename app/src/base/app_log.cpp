/*
 * Appends stamped lines to fernwick.log and reads its end back. Faults are written at once, while
 * connection errors first pass the debug switch, a filter for orderly ends and a budget shared by
 * all callers; both end in append_app_log, which gives up silently when the file cannot be opened
 * or written.
 */
#include "base/app_log.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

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

std::atomic<bool> debug_logging { false };

constexpr std::size_t connection_lines_a_minute = 60;

struct ConnectionLineBudget {
    std::mutex lock;
    std::chrono::steady_clock::time_point window_start;
    std::size_t written = 0;
    std::size_t held_back = 0;
};

bool orderly_end(const boost::system::error_code& error)
{
    namespace beast = boost::beast;
    return error == boost::asio::error::eof || error == boost::asio::error::operation_aborted
        || error == boost::asio::error::bad_descriptor || error == beast::http::error::end_of_stream
        || error == beast::websocket::error::closed;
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
    // write may take only part of the line, so the loop goes on from done; after EINTR nothing was
    // written and the same part is tried again.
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

void set_app_debug_logging(bool on)
{
    // Relaxed order is enough, as the flag guards no other data.
    debug_logging.store(on, std::memory_order_relaxed);
}

void log_app_connection_error(const boost::system::error_code& error, std::string_view what)
{
    if (!error || !debug_logging.load(std::memory_order_relaxed) || orderly_end(error))
        return;
    static ConnectionLineBudget budget;
    std::size_t held_back = 0;
    {
        std::lock_guard guard(budget.lock);
        auto now = std::chrono::steady_clock::now();
        // The minute is a fixed window, not a sliding one. held_back is not reset here: of 75
        // errors in one window 60 are written and 15 counted, and the first error in the next
        // window writes the note about 15 ahead of itself.
        if (now - budget.window_start >= std::chrono::minutes(1)) {
            budget.window_start = now;
            budget.written = 0;
        }
        if (budget.written == connection_lines_a_minute) {
            ++budget.held_back;
            return;
        }
        ++budget.written;
        held_back = std::exchange(budget.held_back, 0);
    }
    // Written after the lock is released, so file access does not make other threads wait; the
    // note is not charged to the budget.
    if (held_back > 0)
        append_app_log(fmt::format("[Kết nối] Bỏ bớt {} dòng lỗi kết nối", held_back));
    append_app_log(fmt::format("[Kết nối] {}: {}", what, error.message()));
}

nlohmann::ordered_json read_log()
{
    auto path = log_path();
    struct stat info {};
    // A failed stat gives size 0. The size is taken before the tail is read, so a line added in
    // between may show in the text but not in the size.
    std::uint64_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["size"] = size;
    reply["text"] = read_file_tail(path, log_reply_bytes);
    return reply;
}
