// The outcome of one connect attempt, and when the next one is due.
#include "live/connection.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "live/desktop_presence.hpp"
#include "live/euler_key.hpp"
#include "live/event_dispatch.hpp"
#include "live/live_stats.hpp"
#include "live/raw_events.hpp"
#include "live/text_patterns.hpp"
#include "live/viewers.hpp"
#include "script/host_functions.hpp"

#include <fmt/format.h>

#include <charconv>

namespace {

inline constexpr std::int64_t offline_fast_poll_ms = 2000;
inline constexpr std::int64_t offline_slow_poll_ms = 8000;
inline constexpr std::int64_t offline_fast_period_ms = 180'000;
inline constexpr std::int64_t rate_limit_wait_with_key = 120;
inline constexpr std::int64_t rate_limit_wait_without_key = 900;
// A service that asks for a longer wait than this is answered again after it anyway.
inline constexpr std::int64_t retry_after_most = 3600;

// Takes over the entered room in a fixed order: the session's state and connection, the new live
// session, the broadcast and reply, then the room's history. `entered` is passed by value, so this
// function owns the connection until it moves it into the session.
void on_success(LineEngine& engine, const std::string& username, EnteredRoom entered, RpcReply reply)
{
    auto& session = live_session(engine);
    session.watching_offline = false;
    session.failing_since = 0;
    auto const& room = entered.connection.room_id();
    session.tiktok.connected = true;
    session.tiktok.connecting = false;
    session.tiktok.room_id = room;
    session.tiktok.last_error.reset();
    session.connected_at = now_ms();
    // `room` may refer into the connection moved here, so it must not be used afterwards; the id
    // is read again from the session's own connection.
    session.connection = std::move(entered.connection);
    auto room_id = session.connection->room_id();
    line_log(engine, "log", fmt::format("[TikTok] Đã vào phòng @{} ({})", username, room_id));
    start_new_live_session(engine, room_id);
    broadcast_live_state(engine);
    reply_ok(reply, tiktok_status_json(live_session(engine).tiktok));

    // The room's history reaches the game after the line knows it is in the room, and
    // only then may the loop hand on what follows.
    for (auto& event : entered.first_events)
        route_live_event(engine, std::move(event));
    // The connection is looked up again after the events were routed, and the release is skipped
    // if the session no longer holds one.
    if (auto const& connection = live_session(engine).connection)
        connection->release_loop();
}

void on_offline(LineEngine& engine, const std::string& username, const std::string& failure, RpcReply reply)
{
    auto& session = live_session(engine);
    auto now = now_ms();
    // Only the first miss of a watch sets the start time, logs and broadcasts. Later polls keep
    // `offline_since`, so the delay can grow and the pages are not disturbed every few seconds.
    bool began = !session.watching_offline;
    if (began)
        session.offline_since = now;
    session.watching_offline = true;
    // Being offline is not a failure, so a later real failure starts its back-off from the
    // shortest step.
    session.failing_since = 0;
    session.tiktok.connected = false;
    session.tiktok.connecting = false;
    session.tiktok.last_error = "Kênh chưa bật live (đang tự canh mở live…)";
    live_stats(engine).next_attempt_at = now + offline_poll_delay_ms(session.offline_since, now);
    if (began) {
        line_log(engine, "log",
            fmt::format("[TikTok] Kênh @{} hiện chưa bật live — tự động canh mở live (3 phút đầu mỗi 2s, sau đó 8s)", username));
        broadcast_live_state(engine);
    }
    reply_err(reply, failure);
}

// The euler_backup route is ruled out because it is itself entered from the direct capture;
// allowing it would let the two routes hand a failing channel back and forth.
bool hands_over_to_direct(const LineEngine& engine)
{
    auto const& session = live_session(engine);
    return session.tiktok.route != TiktokRoute::euler_backup && desktop_present(engine) && read_tt_mode() == "euler_first";
}

void on_failure(LineEngine& engine, const std::string& failure, bool key_flag, RpcReply reply)
{
    auto& session = live_session(engine);
    session.watching_offline = false;
    session.tiktok.connected = false;
    session.tiktok.connecting = false;
    session.tiktok.last_error = failure;
    note_live_error(engine, fmt::format("{} {}: {}", local_time_text("%H:%M:%S"), "KẾT NỐI", failure));
    line_log(engine, "warn", "[TikTok lỗi] " + log_safe(failure));
    auto now = now_ms();
    // A rate limit has its own wait and leaves `failing_since` alone, so it neither starts nor
    // resets the ordinary back-off.
    if (rate_limit_pattern().search(failure)) {
        live_stats(engine).next_attempt_at = now + rate_limit_wait(failure, key_flag) * 1000;
    } else {
        // 0 means no run of failures. The first failure stores its time and later ones keep it,
        // which makes the delay below grow with the whole run.
        if (session.failing_since == 0)
            session.failing_since = now;
        live_stats(engine).next_attempt_at = now + static_cast<std::int64_t>(failure_retry_delay(session.failing_since, now)) * 1000;
    }
    broadcast_live_state(engine);
    reply_err(reply, failure);
}

} // namespace

std::int64_t offline_poll_delay_ms(std::int64_t offline_since, std::int64_t now)
{
    // The switch comes at exactly three minutes: 179,999 ms after the start still gives 2000, and
    // 180,000 ms gives 8000.
    return now - offline_since < offline_fast_period_ms ? offline_fast_poll_ms : offline_slow_poll_ms;
}

std::uint64_t failure_retry_delay(std::int64_t failing_since, std::int64_t now)
{
    // The result is in seconds while both arguments are in milliseconds. A run of 12 minutes is
    // 720,000 ms, past the 600,000 step but below 1,800,000, so the next attempt comes after 15
    // seconds.
    if (failing_since == 0)
        return 2;
    auto lasted = now - failing_since;
    if (lasted < 180'000)
        return 2;
    if (lasted < 600'000)
        return 5;
    if (lasted < 1'800'000)
        return 15;
    if (lasted < 3'600'000)
        return 180;
    return 300;
}

std::optional<std::int64_t> parse_retry_after(std::string_view failure)
{
    auto digits = retry_after_pattern().first_group(to_valid_utf8(failure));
    if (!digits)
        return std::nullopt;
    std::string_view text = *digits;
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number that fits: an empty text, trailing characters or an
    // overflow all count as no usable wait.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::int64_t rate_limit_wait(std::string_view failure, bool key_flag)
{
    // A request for 45 seconds is kept and one for 7200 is cut to 3600. Zero, a negative number or
    // no number falls back to 120 seconds with a key and 900 without.
    if (auto asked = parse_retry_after(failure); asked && *asked > 0)
        return std::min(*asked, retry_after_most);
    return key_flag ? rate_limit_wait_with_key : rate_limit_wait_without_key;
}

void on_connect_result(LineEngine& engine, std::uint64_t sid, const std::string& username, ConnectResult result, bool key_flag,
    RpcReply reply)
{
    auto& session = live_session(engine);
    // A new connect or a disconnect raises the session's `sid`, so a mismatch means the session
    // now belongs to another attempt and must not be changed. Overwriting `result` drops the room
    // it may hold.
    if (sid != session.sid) {
        result = std::unexpected(std::string()); // a stale connection stops here, before anything else
        return reply_err(reply, "Đã đổi kênh");
    }
    if (result)
        return on_success(engine, username, std::move(*result), std::move(reply));
    auto failure = result.error().empty() ? std::string("Không kết nối được (kênh đã bật live chưa?)") : result.error();
    // Tested before the route switch, so a channel that is merely not live is polled and stays on
    // its route. The same two texts are tested by offline_failure in connection.cpp; keep them in
    // step.
    if (failure.find("isn't online") != std::string::npos || failure.find("19881007") != std::string::npos)
        return on_offline(engine, username, failure, std::move(reply));
    if (hands_over_to_direct(engine)) {
        line_log(engine, "warn", fmt::format("[TikTok] Euler lỗi ({}) — tự động chuyển sang bắt trực tiếp trên máy", log_safe(failure)));
        // `reply` moves along with the attempt, so the caller is answered by the direct capture
        // and not here as well.
        return start_direct_capture(engine, sid, username, std::nullopt, TiktokRoute::webview_backup, TiktokAssist::switched_webview,
            std::move(reply));
    }
    on_failure(engine, failure, key_flag, std::move(reply));
}
