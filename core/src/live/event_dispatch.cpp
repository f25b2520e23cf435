/*
 * Takes each room event from route_live_event to the handler of its kind, which updates the line's
 * session and counters, tells the pages and, for joins, likes, follows and shares, calls a hook of
 * the game's rules. An event is dropped if it belongs to another connection than the session's
 * current one or if its message was handled before. Follows and shares branch off ahead of that
 * test and meet it in handle_social_event, because the test itself records the message and a
 * second pass would reject it. The handlers for the end of a live and for a disconnect also set
 * when the next automatic attempt may start.
 */
#include "live/event_dispatch.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "game/rules_calls.hpp"
#include "lines/line_hooks.hpp"
#include "lines/ws_outbox.hpp"
#include "live/comment_rules.hpp"
#include "live/event_memo.hpp"
#include "live/gift_streaks.hpp"
#include "live/live_stats.hpp"
#include "live/raw_events.hpp"
#include "live/session.hpp"
#include "live/viewer_join.hpp"
#include "live/viewers.hpp"
#include "live/voice_gate.hpp"
#include "script/host_functions.hpp"
#include "speech/text_filter.hpp"

#include <algorithm>
#include <utility>

namespace {

// Limits only what the pages show; handle_comment gets the whole text.
inline constexpr std::size_t shown_chat_length = 150;
inline constexpr std::int64_t like_most = 15;
// A room that drops at once is not redialled every second.
inline constexpr std::int64_t after_disconnect_ms = 2000;
// Time from the end of a live to the first attempt to find the channel live again.
inline constexpr std::int64_t offline_first_check_ms = 2000;

// The hook takes a list of arguments, so the single argument is wrapped in an array.
void call_hook(LineEngine& engine, std::string_view name, Json argument)
{
    Json args = Json::array();
    args.push_back(std::move(argument));
    // The hook's faults are logged by the host; its value is not used.
    (void)call_rules_hook(engine, name, args);
}

// A blocked comment comes out empty, so the pages still get the event but not its words. Cleaning
// comes before the cut, since a cut made first could split a phrase that the cleaning would have
// found.
std::string shown_chat_text(const std::string& text)
{
    if (text.empty() || is_blocked_text(text))
        return {};
    return first_characters(sanitized_text(text), shown_chat_length);
}

// The viewer's join is handled before the comment, so the game meets the author first. Both calls
// get the text as it arrived; only the broadcast carries the cleaned one.
void on_chat(LineEngine& engine, const LiveEvent& event)
{
    count_event_kind(engine, "chat");
    line_log(engine, "log", "[Bình luận] " + log_safe(event.user.nickname) + ": " + log_safe(event.text));
    Json extra = Json::object();
    extra["text"] = shown_chat_text(event.text);
    broadcast_raw_event(engine, "chat", event.user, extra);
    handle_viewer_join(engine, event.user.nickname, event.user.unique_id, event.user.avatar, event.text, "chat", false);
    // Whether the game took the comment as its turn changes nothing for a live event.
    (void)handle_comment(engine, event.text, event.user.nickname, event.user.unique_id, event.user.avatar);
}

void on_join(LineEngine& engine, const LiveEvent& event)
{
    count_event_kind(engine, "member");
    broadcast_raw_event(engine, "join", event.user);
    handle_viewer_join(engine, event.user.nickname, event.user.unique_id, event.user.avatar, "", "join", false);
    call_hook(engine, "onJoin", event_user_json(engine, event.user));
}

void on_like(LineEngine& engine, const LiveEvent& event)
{
    count_event_kind(engine, "like");
    // Held between 1 and 15: a count of 0 becomes 1 and a count of 40 becomes 15. The pages and
    // the hook get this same number.
    auto count = std::clamp<std::int64_t>(event.count, 1, like_most);
    handle_viewer_join(engine, event.user.nickname, event.user.unique_id, event.user.avatar, "", "like", false);
    Json extra = Json::object();
    extra["count"] = count;
    broadcast_raw_event(engine, "like", event.user, extra);
    call_hook(engine, "onLike", event_user_json(engine, event.user, std::pair<std::string, Json>("count", count)));
}

void on_viewer_count(LineEngine& engine, const LiveEvent& event)
{
    // A count of zero or less is ignored whole: the last good number stays, and the event is no
    // sign of life for the watchdog.
    if (event.count <= 0)
        return;
    auto& session = live_session(engine);
    session.last_room_signal_at = now_ms();
    session.tiktok.viewer_count = event.count;
    Json params = Json::object();
    params["viewerCount"] = event.count;
    notify_line(engine, "live.viewerCount", params);
    // Called for its update of the line's reading; the status published next shows it.
    (void)update_crowd_only_gifts(engine);
    publish_line_status_from_below(engine);
}

// The channel stays set and watching_offline is raised, so the line tick goes on trying this room
// and leaves out its status line until it is connected again.
void on_live_ended(LineEngine& engine)
{
    line_log(engine, "log", "[TikTok] Phiên live đã kết thúc — chuyển sang tự động canh mở live mới");
    auto& session = live_session(engine);
    session.direct = false;
    session.direct_since = 0;
    session.tiktok.connected = false;
    auto now = now_ms();
    session.watching_offline = true;
    session.offline_since = now;
    live_stats(engine).next_attempt_at = now + offline_first_check_ms;
    broadcast_live_state(engine);
}

void on_disconnected(LineEngine& engine)
{
    auto& session = live_session(engine);
    session.tiktok.connected = false;
    session.tiktok.connecting = false;
    // The loop has ended already; letting go of its record stops nothing.
    session.connection.reset();
    // Only ever moves the attempt later. At 10000, an attempt planned for 11000 moves to 12000,
    // while one planned for 30000 stays there.
    live_stats(engine).next_attempt_at = std::max(live_stats(engine).next_attempt_at, now_ms() + after_disconnect_ms);
    line_log(engine, "log", "[TikTok] Ngắt kết nối @" + log_safe(session.tiktok.username));
    broadcast_live_state(engine);
}

// A message the line's own connections delivered before (a reconnect hands the room's
// recent history over again) is not applied twice.
bool seen_before(LineEngine& engine, const LiveEvent& event)
{
    // Without a key a repeat cannot be told apart, so such an event is let through each time.
    if (event.message_key.empty())
        return false;
    // Looking up and recording are one step: asking about an event also marks it as seen, so this
    // may be called only once for each event.
    return !seen_set_insert(live_session(engine).room_seen, event.message_key);
}

} // namespace

void route_live_event(LineEngine& engine, LiveEvent event)
{
    // One event sends each page several texts; their writers are woken together once it is handled.
    HeldWakes wakes;
    // While this lives, answers of the text filters are remembered, so the same text or name is
    // not worked out again by a later step of the event. It is destroyed before wakes, so the
    // memory is dropped before the writers are woken.
    EventMemo memo;
    handle_live_event(engine, std::move(event)); // it hands follows and shares on
}

void handle_live_event(LineEngine& engine, LiveEvent event)
{
    if (event.kind == LiveEvent::Kind::Follow || event.kind == LiveEvent::Kind::Share)
        return handle_social_event(engine, std::move(event));
    // The generation is compared first, so an event left over from an earlier connection never
    // enters room_seen and cannot hide the same message from the current one.
    if (event.generation != live_session(engine).sid || seen_before(engine, event))
        return;
    switch (event.kind) {
    case LiveEvent::Kind::Chat:
        return on_chat(engine, event);
    case LiveEvent::Kind::Join:
        return on_join(engine, event);
    case LiveEvent::Kind::Like:
        return on_like(engine, event);
    case LiveEvent::Kind::Gift:
        return handle_gift_event(engine, event.user, event.gift_data);
    case LiveEvent::Kind::ViewerCount:
        return on_viewer_count(engine, event);
    case LiveEvent::Kind::LiveEnded:
        return on_live_ended(engine);
    case LiveEvent::Kind::Disconnected:
        return on_disconnected(engine);
    case LiveEvent::Kind::Follow:
    case LiveEvent::Kind::Share:
        return; // taken above
    }
}

// Makes its own generation and repeat checks, as handle_live_event hands events on without them.
// Unlike a like or a comment, a follow or share does not go through handle_viewer_join here; it
// only marks the user as a real viewer.
void handle_social_event(LineEngine& engine, LiveEvent event)
{
    if (event.generation != live_session(engine).sid || seen_before(engine, event))
        return;
    auto kind = event.kind == LiveEvent::Kind::Share ? "share" : "follow";
    count_event_kind(engine, "social");
    broadcast_raw_event(engine, kind, event.user);
    mark_real_viewer(engine, to_valid_utf8(viewer_key(event.user)));
    call_hook(engine, event.kind == LiveEvent::Kind::Share ? "onShare" : "onFollow", event_user_json(engine, event.user));
}
