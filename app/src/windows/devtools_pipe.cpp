/*
 * Sends numbered JSON commands to a browser and sorts what comes back on one reader thread.
 * write_message registers a waiter under a new id; take_message finds it by the reply's id and
 * either wakes the blocked `call` or runs the handler, while messages without an id go to the
 * event handler. `mutex_` guards the waiters, ids, event handler and closed flag; `write_mutex_`
 * guards the write end and keeps each message in one piece. Where both are held, `write_mutex_` is
 * taken first. A `call` from the reader thread would wait for a reply only that thread can
 * deliver.
 */
#include "windows/devtools_pipe.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

// An unfinished tail stays in `buffer` for the next read. With "ab", NUL, "c" the NUL is at 2,
// "ab" is returned, `start` becomes 3 and "c" remains.
std::vector<std::string> take_devtools_messages(std::string& buffer)
{
    std::vector<std::string> messages;
    std::size_t start = 0;
    for (;;) {
        auto end = buffer.find('\0', start);
        if (end == std::string::npos)
            break;
        messages.emplace_back(buffer, start, end - start);
        start = end + 1;
    }
    buffer.erase(0, start);
    return messages;
}

namespace {

std::expected<Json, std::string> reply_value(const Json& reply)
{
    if (reply.contains("error")) {
        const auto& error = reply["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return std::unexpected(error["message"].get<std::string>());
        return std::unexpected("lỗi");
    }
    // A reply without a result counts as success with an empty object. `value` throws on anything
    // but an object, which take_message has already ruled out.
    return reply.value("result", Json::object());
}

}

DevToolsPipe::DevToolsPipe(int to_browser, int from_browser)
    : to_browser_(to_browser)
    , from_browser_(from_browser)
{
    reader_ = std::thread([this] { read_loop(); });
}

DevToolsPipe::~DevToolsPipe()
{
    {
        std::lock_guard lock(write_mutex_);
        ::close(to_browser_);
        // The -1 tells the reader to stop and write_message to send nothing more. The read end is
        // closed after the join, so the reader never polls a number that was reused.
        to_browser_ = -1;
    }
    // The reader looks at the write end between polls, so it ends within one poll.
    if (reader_.joinable())
        reader_.join();
    ::close(from_browser_);
}

bool DevToolsPipe::open() const
{
    std::lock_guard lock(mutex_);
    return !closed_;
}

void DevToolsPipe::read_loop()
{
    std::string buffer;
    char chunk[65536];
    for (;;) {
        pollfd watch { from_browser_, POLLIN, 0 };
        // The 250 ms timeout bounds how long the destructor waits for a silent browser's reader.
        int ready = ::poll(&watch, 1, 250);
        if (ready < 0 && errno != EINTR)
            break;
        {
            std::lock_guard lock(write_mutex_);
            if (to_browser_ < 0)
                break;
        }
        if (ready <= 0)
            continue;
        ssize_t got = ::read(from_browser_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the stream: no process holds the browser's end open any more.
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (auto& message : take_devtools_messages(buffer))
            take_message(message);
        // Complete messages are already gone from the buffer, so this measures a single unfinished
        // one against 33,554,432 bytes.
        if (buffer.size() > devtools_message_limit)
            break;
    }
    // Handlers still waiting and the event handler die here, outside the lock.
    std::vector<ReplyHandler> dropped;
    std::shared_ptr<const EventHandler> events;
    // Declared after `dropped` and `events`, so it is released before they are destroyed, and a
    // handler's destructor may use this pipe again.
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Waiters without a handler belong to a thread inside `call`, which wakes on `closed_` and
        // erases its own entry.
        if (it->second.handler) {
            dropped.push_back(std::move(it->second.handler));
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    events.swap(events_);
    answered_.notify_all();
}

void DevToolsPipe::take_message(std::string_view text)
{
    auto message = Json::parse(text, nullptr, false);
    if (!message.is_object())
        return;
    if (!message.contains("id")) {
        auto method = message.find("method");
        if (method == message.end() || !method->is_string())
            return;
        std::shared_ptr<const EventHandler> events;
        {
            std::lock_guard lock(mutex_);
            // The copy keeps the handler alive while it runs without the lock. A handler just
            // replaced may therefore still be finishing an event.
            events = events_;
        }
        if (events && *events) {
            auto session = message.find("sessionId");
            static const Json no_params = Json::object();
            auto params = message.find("params");
            (*events)(method->get<std::string>(), params != message.end() ? *params : no_params,
                      session != message.end() && session->is_string() ? session->get<std::string>() : std::string());
        }
        return;
    }
    if (!message["id"].is_number_integer())
        return;
    ReplyHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto found = waiters_.find(message["id"].get<std::int64_t>());
        // Nobody waits for this id: it was posted without a handler, or its `call` has timed out.
        if (found == waiters_.end())
            return;
        if (found->second.handler) {
            handler = std::move(found->second.handler);
            waiters_.erase(found);
        } else {
            found->second.done = true;
            found->second.reply = std::move(message);
            answered_.notify_all();
            return;
        }
    }
    // Runs without the lock, so the handler may post further commands.
    handler(reply_value(message));
}

void DevToolsPipe::set_event_handler(EventHandler handler)
{
    auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    // The old handler leaves in `shared` and is destroyed after the lock is released.
    events_.swap(shared);
}

std::int64_t DevToolsPipe::write_message(const std::string& method, Json params, const std::string& session,
                                         bool wanted, ReplyHandler handler)
{
    std::int64_t id;
    {
        // The closed check and the registration share one lock, so no waiter can slip in after the
        // reader's final sweep. Ids start at 1, which leaves 0 to mean "not sent".
        std::lock_guard lock(mutex_);
        if (closed_)
            return 0;
        id = ++next_id_;
        if (wanted)
            waiters_[id].handler = std::move(handler);
    }
    Json message = { { "id", id }, { "method", method }, { "params", params.is_null() ? Json::object() : std::move(params) } };
    if (!session.empty())
        message["sessionId"] = session;
    // Invalid UTF-8 is replaced instead of throwing. The dump escapes control characters, so the
    // NUL added next is the only one in the text.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\0');
    std::lock_guard lock(write_mutex_);
    std::size_t sent = 0;
    while (to_browser_ >= 0 && sent < text.size()) {
        ssize_t put = ::write(to_browser_, text.data() + sent, text.size() - sent);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        sent += static_cast<std::size_t>(put);
    }
    if (sent < text.size()) {
        std::lock_guard lock_state(mutex_);
        waiters_.erase(id);
        return 0;
    }
    return id;
}

std::expected<Json, std::string> DevToolsPipe::call(const std::string& method, Json params, const std::string& session,
                                                    std::chrono::milliseconds limit)
{
    std::int64_t id = write_message(method, std::move(params), session, true);
    if (id == 0)
        return std::unexpected("trình duyệt đã đóng");
    std::unique_lock lock(mutex_);
    // Wakes for any reply or the closing, hence the check of this id's own waiter.
    bool arrived = answered_.wait_for(lock, limit, [&] { return closed_ || waiters_[id].done; });
    Waiter waiter = std::move(waiters_[id]);
    waiters_.erase(id);
    if (!arrived)
        return std::unexpected("trình duyệt không trả lời");
    // A reply that arrived before the closing still counts, because `done` is checked rather than
    // `closed_`.
    if (!waiter.done)
        return std::unexpected("trình duyệt đã đóng");
    return reply_value(waiter.reply);
}

void DevToolsPipe::post(const std::string& method, Json params, const std::string& session)
{
    write_message(method, std::move(params), session, false);
}

void DevToolsPipe::post(const std::string& method, Json params, const std::string& session, ReplyHandler done)
{
    write_message(method, std::move(params), session, true, std::move(done));
}
