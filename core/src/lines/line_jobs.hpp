#pragma once
// The ways the rest of the core gives a line work: fire-and-forget jobs and a value
// computed on the line thread; and the relay that feeds the line its live events.
#include "lines/line.hpp"
#include "lines/rpc_result.hpp"
#include "tiktok/event_sender.hpp"

#include <expected>
#include <optional>
#include <type_traits>

inline constexpr std::string_view line_gone_text = "Line đã tắt";

// The relay holds back while the line is this far behind, so a flood of events stays
// bounded by the event channel's capacity instead of growing the command queue.
inline constexpr std::size_t relay_backlog_limit = 8192;

void post_line_job(const Line& line, LineJob job);
bool post_line_job(const CommandSender& commands, LineJob job);

// Computes a value on the line thread. Nothing when the line has ended or dropped the job.
template<class Compute>
auto ask_line(const Line& line, Compute compute) -> asio::awaitable<std::optional<std::invoke_result_t<Compute&, LineEngine&>>>
{
    using Value = std::invoke_result_t<Compute&, LineEngine&>;
    auto [sender, receiver] = make_reply_slot<Value>();
    bool posted = line.send(LineMessage { LineMessage::Job { [compute = std::move(compute), sender = std::move(sender)](LineEngine& engine) mutable {
        sender.send(compute(engine));
    } } });
    if (!posted)
        co_return std::nullopt;
    co_return co_await receiver.wait();
}

// Moves live events from the asynchronous event channel into the command channel,
// pausing while more than `backlog_limit` messages wait there. Ends with either channel.
asio::awaitable<void> forward_line_events(CommandSender commands, std::shared_ptr<EventChannel> events,
    std::size_t backlog_limit = relay_backlog_limit);
