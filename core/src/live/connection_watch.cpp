// The line tick's checks of the live connection: every second the direct capture's
// way out and the automatic attempt; at the longer interval the watchdog and the
// status line.
#include "live/connection_watch.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "game/game_state.hpp"
#include "live/connection.hpp"
#include "live/desktop_presence.hpp"
#include "live/euler_key.hpp"
#include "live/live_settings.hpp"
#include "live/live_stats.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"
#include "script/host_functions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

// Added to the time of the drop to give the earliest moment of the next automatic attempt.
inline constexpr std::int64_t after_desktop_silence_ms = 1000;

// Clears the flags that would keep the last check of run_connection_checks from passing. The
// channel is left in place, so that check can dial the same room again once the wait is over.
void end_silent_capture(LineEngine& engine, std::int64_t now)
{
    auto& session = live_session(engine);
    session.direct = false;
    session.direct_since = 0;
    session.tiktok.connected = false;
    session.tiktok.connecting = false;
    live_stats(engine).next_attempt_at = now + after_desktop_silence_ms;
    broadcast_live_state(engine);
}

// Called on each tick for as long as the capture waits. Only "auto" mode with a key at hand
// changes the route. In any other case session.direct stays set, so the capture goes on waiting
// while the user is asked to confirm in the browser.
void leave_stalled_capture(LineEngine& engine)
{
    auto& session = live_session(engine);
    auto mode = read_tt_mode();
    auto key = read_euler_key();
    if (mode == "auto" && !key.empty())
        return switch_to_euler_backup(engine, key,
            "[TikTok] Quá 12s trên máy chưa vào @" + session.channel + " — tự động kích hoạt Khoá Euler dự phòng");
    // The request has been logged and broadcast already; without this return both would be
    // repeated every second.
    if (session.tiktok.assist == TiktokAssist::need_verify)
        return;
    session.tiktok.assist = TiktokAssist::need_verify;
    session.tiktok.last_error = "Cần xác nhận 1 lần trên trình duyệt (hoặc dán khoá Euler dự phòng)";
    line_log(engine, "log", "[TikTok] @" + session.channel + ": Chờ xác nhận 1 lần trên trình duyệt (hoặc dùng Khoá Euler dự phòng)");
    broadcast_live_state(engine);
}

void log_status(LineEngine& engine, std::int64_t now)
{
    auto const& session = live_session(engine);
    auto const& game = game_state(engine).game;
    std::string name = "(chưa chọn game)";
    // A loaded game without a name in its meta gives an empty name, while the placeholder above
    // means that no game is loaded.
    if (game)
        name = game->meta.is_object() && game->meta.contains("name") ? json_to_text(game->meta["name"]) : std::string();
    auto const& stats = live_stats(engine);
    // Whole seconds, rounded down: an event 4999 ms old shows as 4s. A zero last_event_at means
    // there has been none yet.
    auto last = stats.last_event_at > 0 ? fmt::format("{}s trước", (now - stats.last_event_at) / 1000) : std::string("chưa có");
    line_log(engine, "log",
        fmt::format("[Trạng thái] {} | @{} | {} | xem: {} | bình luận: {} | tim: {} | quà: {} | chặn tục: {} | sự kiện cuối: {}",
            log_safe(name), session.channel, session.tiktok.connected ? "ĐÃ KẾT NỐI" : "CHƯA KẾT NỐI",
            std::max<std::int64_t>(session.tiktok.viewer_count, 0), stats.chat, stats.like, stats.gift, stats.blocked, last));
}

} // namespace

// The order matters: each check works on the session as the one before left it. A capture dropped
// by the first is no longer seen as stalled by the second.
void run_connection_checks(LineEngine& engine)
{
    auto now = now_ms();
    auto& session = live_session(engine);
    if (session.direct && !desktop_present(engine))
        end_silent_capture(engine, now);
    auto const& waited = live_session(engine);
    if (waited.direct && !waited.tiktok.connected && waited.direct_since > 0
        && now - waited.direct_since >= live_settings(engine).direct_wait.count())
        leave_stalled_capture(engine);
    // A capture dropped in this same tick does not pass here: with now at 10000, next_attempt_at
    // has become 11000, so the attempt starts at the first tick from 11000 on.
    auto const& idle = live_session(engine);
    if (!idle.channel.empty() && !idle.direct && !idle.tiktok.connected && !idle.tiktok.connecting
        && now >= live_stats(engine).next_attempt_at)
        start_automatic_attempt(engine);
}

void run_watchdog_and_status(LineEngine& engine)
{
    auto now = now_ms();
    auto const& session = live_session(engine);
    if (session.channel.empty())
        return;
    // The connection time counts as a sign of life, so a fresh connection gets the full silence
    // period even if the last event is old. Viewer counts count too, through last_room_signal_at.
    auto last_sign = std::max({ live_stats(engine).last_event_at, session.last_room_signal_at, session.connected_at });
    if (session.tiktok.connected && !session.tiktok.connecting && now >= live_stats(engine).next_attempt_at
        && now - last_sign >= live_settings(engine).watchdog_silence.count()) {
        line_log(engine, "log", "[Chống treo] 2 phút không có sự kiện: kết nối lại...");
        // Copied, so the argument stays the same even if the call rewrites the session it came
        // from.
        auto channel = session.channel;
        rpc_live_connect(engine, channel, RpcReply(), false);
    }
    // While an offline channel is being watched there is nothing to report, so the status line is
    // left out.
    auto const& now_session = live_session(engine);
    if (now_session.watching_offline && !now_session.tiktok.connected)
        return;
    log_status(engine, now);
}
