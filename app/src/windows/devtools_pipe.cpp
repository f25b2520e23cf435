#include "windows/devtools_pipe.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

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
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (auto& message : take_devtools_messages(buffer))
            take_message(message);
        if (buffer.size() > devtools_message_limit)
            break;
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    answered_.notify_all();
}

void DevToolsPipe::take_message(std::string_view text)
{
    auto message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer())
        return; // events are not followed here
    std::lock_guard lock(mutex_);
    auto found = waiters_.find(message["id"].get<std::int64_t>());
    if (found == waiters_.end())
        return;
    found->second.done = true;
    found->second.reply = std::move(message);
    answered_.notify_all();
}

std::int64_t DevToolsPipe::write_message(const std::string& method, Json params, const std::string& session,
                                         bool wanted)
{
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return 0;
        id = ++next_id_;
        if (wanted)
            waiters_[id];
    }
    Json message = { { "id", id }, { "method", method }, { "params", params.is_null() ? Json::object() : std::move(params) } };
    if (!session.empty())
        message["sessionId"] = session;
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
    bool arrived = answered_.wait_for(lock, limit, [&] { return closed_ || waiters_[id].done; });
    Waiter waiter = std::move(waiters_[id]);
    waiters_.erase(id);
    if (!arrived)
        return std::unexpected("trình duyệt không trả lời");
    if (!waiter.done)
        return std::unexpected("trình duyệt đã đóng");
    if (waiter.reply.contains("error")) {
        const auto& error = waiter.reply["error"];
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return std::unexpected(error["message"].get<std::string>());
        return std::unexpected("lỗi");
    }
    return waiter.reply.value("result", Json::object());
}

void DevToolsPipe::post(const std::string& method, Json params, const std::string& session)
{
    write_message(method, std::move(params), session, false);
}
