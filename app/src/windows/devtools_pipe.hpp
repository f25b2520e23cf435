#pragma once
// A DevTools client over the two pipes a browser started with
// --remote-debugging-pipe reads (its fd 3) and writes (its fd 4). Messages are
// JSON texts, each ended by a NUL byte. Calls block their thread, so callers
// run them on the blocking pool.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using Json = nlohmann::ordered_json;

// A single message larger than this ends the connection: the browser never sends one.
inline constexpr std::size_t devtools_message_limit = 32u << 20;

class DevToolsPipe {
public:
    DevToolsPipe(int to_browser, int from_browser);
    ~DevToolsPipe();
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    // The reply's `result`, or the error's message, or a text for a closed pipe or the time limit.
    std::expected<Json, std::string> call(const std::string& method, Json params, const std::string& session = {},
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends without waiting; the reply is dropped when it comes.
    void post(const std::string& method, Json params, const std::string& session = {});
    // Sends without waiting; `done` gets the reply (as `call` gives it) on the reading
    // thread, or is dropped uncalled when the pipe closes first.
    using ReplyHandler = std::function<void(std::expected<Json, std::string>)>;
    void post(const std::string& method, Json params, const std::string& session, ReplyHandler done);
    // Events (method, params, session id) go to `handler` on the reading thread; an
    // empty handler drops them again. The handler must not wait for a reply.
    using EventHandler = std::function<void(const std::string&, const Json&, const std::string&)>;
    void set_event_handler(EventHandler handler);
    bool open() const;

private:
    struct Waiter {
        bool done = false;
        Json reply;
        ReplyHandler handler;
    };
    std::int64_t write_message(const std::string& method, Json params, const std::string& session, bool wanted,
                               ReplyHandler handler = {});
    void read_loop();
    void take_message(std::string_view text);

    int to_browser_;
    int from_browser_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::int64_t, Waiter> waiters_;
    std::int64_t next_id_ = 0;
    bool closed_ = false;
    std::shared_ptr<const EventHandler> events_;
    std::mutex write_mutex_;
    std::thread reader_;
};

// Splits complete NUL-ended messages off the front of `buffer`.
std::vector<std::string> take_devtools_messages(std::string& buffer);
