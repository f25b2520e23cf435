#include "lines/line_jobs.hpp"

#include "commands/dispatch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {
// The relay holds back while the line is this far behind, so a flood of events
// stays bounded by the event channel's capacity instead of growing the command queue.
inline constexpr std::size_t relay_backlog_limit = 8192;
}

void post_line_job(const Line& line, LineJob job)
{
    (void)line.send(LineMessage { LineMessage::Job { std::move(job) } });
}

bool post_line_job(const CommandSender& commands, LineJob job)
{
    return commands->send(LineMessage { LineMessage::Job { std::move(job) } });
}

asio::awaitable<RpcResult> request_line_rpc(const Line& line, std::string method, Json params)
{
    auto [sender, receiver] = make_reply_slot<RpcResult>();
    bool posted = line.send(LineMessage { LineMessage::Job {
        [method = std::move(method), params = std::move(params), sender = std::move(sender)](LineEngine& engine) mutable {
            run_rpc_job(engine, method, std::move(params), std::move(sender));
        } } });
    if (!posted)
        co_return std::unexpected(std::string(line_gone_text));
    auto answer = co_await receiver.wait();
    if (!answer)
        co_return std::unexpected(std::string(line_gone_text));
    co_return std::move(*answer);
}

void post_euler_key_to_line(const CommandSender& commands, std::string key)
{
    (void)post_line_job(commands, [key = std::move(key)](LineEngine& engine) { job_apply_euler_key(engine, key); });
}

asio::awaitable<void> forward_line_events(CommandSender commands, std::shared_ptr<EventChannel> events)
{
    for (;;) {
        auto [error, message] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        while (commands->size() > relay_backlog_limit && !commands->closed()) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!commands->send(std::move(message)))
            co_return;
    }
}
