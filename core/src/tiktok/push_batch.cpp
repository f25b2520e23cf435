/*
 * Awaits each send before starting the next, which keeps the order; a refused send is reported
 * even if the batch also ended the live.
 */
#include "tiktok/push_batch.hpp"

asio::awaitable<BatchOutcome> decode_push_events(const std::vector<webcast::BaseMsg>& messages, std::uint64_t generation,
    const LiveEventSender& events)
{
    auto batch = collect_push_events(messages, generation);
    for (auto& event : batch.events)
        if (!co_await events.send(generation, std::move(event)))
            co_return BatchOutcome::line_gone;
    co_return batch.ended_live ? BatchOutcome::live_ended : BatchOutcome::go;
}
