#pragma once
// The ways the rest of the core gives a line work: fire-and-forget jobs, a
// value computed on the line thread, and JSON-RPC calls.
#include "lines/line.hpp"

#include <expected>
#include <optional>
#include <type_traits>

using RpcResult = std::expected<Json, std::string>;
inline constexpr std::string_view line_gone_text = "Line đã tắt";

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

// A JSON-RPC call answered by the line's dispatcher; "Line đã tắt" when the line is gone.
asio::awaitable<RpcResult> request_line_rpc(const Line& line, std::string method, Json params);

void post_euler_key_to_line(const CommandSender& commands, std::string key);

// Moves live events from the asynchronous event channel into the command channel.
asio::awaitable<void> forward_line_events(CommandSender commands, std::shared_ptr<EventChannel> events);
