#pragma once
// A line's own connection to a live room: sign, open the push WebSocket, enter the
// room, hand over the first batch, then leave the connection to the push loop.
#include "base/task.hpp"
#include "tiktok/event_sender.hpp"
#include "tiktok/live_event.hpp"
#include "tiktok/room_lookup.hpp"
#include "tiktok/webcast_proto.hpp"
#include "tiktok/webcast_settings.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The push loop hands on nothing, not even its `Disconnected`, until its line has taken
// the connection (and with it the first batch): so the line hears of the room before
// any event of it. Thread-safe; opening twice is harmless.
using PushLoopGate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Stops a push loop. Any thread may cancel, any number of times; a loop that has
// already ended is left alone. A cancelled loop sends nothing more, not even
// `Disconnected`. Dropping the handle does not stop the loop.
class PushLoopHandle {
public:
    PushLoopHandle() = default;
    PushLoopHandle(std::stop_source source, std::shared_ptr<PushLoopGate> gate)
        : source_(std::move(source))
        , gate_(std::move(gate))
    {
    }
    void cancel() const
    {
        auto source = source_;
        source.request_stop();
    }
    // Lets the loop hand on its events.
    void release() const
    {
        // The gate holds one signal: a loop already let through needs no second.
        if (gate_)
            (void)gate_->try_send(boost::system::error_code {});
    }

private:
    std::stop_source source_ { std::nostopstate };
    std::shared_ptr<PushLoopGate> gate_;
};

struct WebcastConnection {
    std::string room_id;
    PushLoopHandle push_loop;
    // The events of the first batch (the room's recent history), tagged with the
    // generation. The loop waits for release() until the line has taken them.
    std::vector<LiveEvent> first_events;
};

// One connection attempt. The events of the push loop reach `events` tagged with
// `generation`, once the handle is released; every ending of the loop but a cancel sends
// exactly one `Disconnected`, and a loop whose line can no longer take events ends. A stop
// request drops the attempt wherever it is (the result is then an error text nobody needs
// to show) and no push loop is left running.
asio::awaitable<std::expected<WebcastConnection, std::string>> connect_webcast(WebcastSettings settings, std::string user,
    std::string api_key, std::uint64_t generation, LiveEventSender events, std::stop_token stop = {});

// ---- pieces of the attempt, kept apart for the tests ----

// The push address: push_server, "?", the query, "&version_code=270000".
// `random_unit` in [0, 1) makes `last_rtt`.
std::string push_address(const webcast::FetchResult& fetch, const std::string& room_id, double random_unit);

// The jar as a Cookie header: byte order of the names, session cookies left out.
std::string push_cookie_text(const TiktokCookieJar& jar);

// Decimal digits with an optional "+", fitting 64 bits; anything else is 0.
std::uint64_t room_id_number(std::string_view text);

// The frame that enters the room; `random` is reduced to 63 bits, 0 becoming 1.
std::string enter_room_frame(std::uint64_t room_id, std::uint64_t random);
