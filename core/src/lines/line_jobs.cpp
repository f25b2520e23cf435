#include "lines/line_jobs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

void post_line_job(const Line& line, LineJob job)
{
    // A line that has ended drops the job, and with it any reply slot the job holds, so
    // whoever waits on it hears that the line is gone.
    (void)line.send(LineMessage { LineMessage::Job { std::move(job) } });
}

bool post_line_job(const CommandSender& commands, LineJob job)
{
    return commands->send(LineMessage { LineMessage::Job { std::move(job) } });
}

asio::awaitable<void> forward_line_events(CommandSender commands, std::shared_ptr<EventChannel> events, std::size_t backlog_limit)
{
    for (;;) {
        auto [error, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        while (commands->size() > backlog_limit && !commands->closed()) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!commands->send(LineMessage { LineMessage::Event { std::move(event) } }))
            co_return;
    }
}
