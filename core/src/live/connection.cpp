/*
 * Starts, switches and ends the following of a TikTok channel for one line. rpc_live_connect
 * resets the session, raises its `sid` and spawns a task, either a webcast connect or a room
 * lookup that leads to the direct capture. Tasks do not touch the engine: they carry copies and
 * post a line job, and on_connect_result or start_direct_capture compares the `sid` before using
 * the result. Cancelling therefore has two halves, the stop token that tells a running attempt to
 * give up and the raised `sid` that turns away a result already on its way.
 */
#include "live/connection.hpp"

#include "base/task.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "game/line_settings.hpp"
#include "lines/line_jobs.hpp"
#include "lines/registry.hpp"
#include "live/desktop_presence.hpp"
#include "live/euler_key.hpp"
#include "live/live_settings.hpp"
#include "live/live_stats.hpp"
#include "live/raw_events.hpp"
#include "live/text_patterns.hpp"
#include "live/viewers.hpp"
#include "script/host_functions.hpp"
#include "tiktok/room_lookup.hpp"

#include <fmt/format.h>

namespace {

inline constexpr std::string_view offline_text = "The requested user isn't online :(";
inline constexpr std::string_view changed_text = "Đã đổi kênh";

bool offline_failure(std::string_view text)
{
    return text.find("isn't online") != std::string_view::npos || text.find("19881007") != std::string_view::npos;
}

// A fresh stop for the attempts from here on; the ones under way give up.
void drop_attempts(LiveSession& session)
{
    session.attempt_stop.request_stop();
    // A stop source cannot be reset once stopped. Replacing it leaves the old attempts' tokens
    // stopped while attempts started from now on get a live one.
    session.attempt_stop = std::stop_source();
}

struct AttemptTarget {
    CommandSender line;
    std::shared_ptr<EventChannel> events;
    std::stop_token stop;
    WebcastSettings webcast; // a copy: the attempt runs off the line thread
};

AttemptTarget attempt_target(LineEngine& engine)
{
    // Call this on the line thread and after drop_attempts; a token taken before it would already
    // be stopped when the new attempt begins.
    return { engine.self, engine.events, live_session(engine).attempt_stop.get_token(), webcast_settings(engine) };
}

asio::awaitable<ConnectResult> enter_room(AttemptTarget target, std::string user, std::string key, std::uint64_t sid)
{
    auto connected = co_await connect_webcast(target.webcast, std::move(user), std::move(key), sid, LiveEventSender(target.events), target.stop);
    if (!connected)
        co_return std::unexpected(std::move(connected.error()));
    // From here the room's push loop belongs to the HeldConnection, so dropping the result at any
    // later point also lets go of the loop.
    co_return EnteredRoom { HeldConnection(std::move(connected->room_id), std::move(connected->push_loop)),
        std::move(connected->first_events) };
}

// Posts the outcome. When the line has gone the job is dropped, and with it the
// connection, which stops its loop.
asio::awaitable<void> task_connect_webcast(AttemptTarget target, std::string user, std::string key, std::uint64_t sid, bool key_flag,
    RpcReply reply)
{
    // Copied out because `target` is moved into the attempt on the next line, while the sender is
    // still needed to post the outcome.
    auto line = target.line;
    auto result = co_await enter_room(std::move(target), user, key, sid);
    // The job is mutable so that it can move the result and the reply onwards when it runs.
    post_line_job(line, [sid, user = std::move(user), result = std::move(result), key_flag, reply = std::move(reply)](LineEngine& engine) mutable {
        on_connect_result(engine, sid, user, std::move(result), key_flag, std::move(reply));
    });
}

enum class Lookup { found, offline, failed };

asio::awaitable<void> task_lookup_room(AttemptTarget target, std::string user, bool key_flag, std::uint64_t sid, RpcReply reply)
{
    TiktokCookieJar jar;
    auto room = co_await lookup_room_id(tiktok_web_client(), target.webcast, user, jar, target.stop);
    // Only a clear offline answer ends the attempt. Any other lookup failure still goes on to the
    // direct capture, just without a room id, which on_direct_room_info can fill in later.
    Lookup found = room ? Lookup::found : offline_failure(room.error()) ? Lookup::offline : Lookup::failed;
    std::optional<std::string> room_id;
    if (room)
        room_id = std::move(*room);
    post_line_job(target.line, [found, room_id = std::move(room_id), user = std::move(user), key_flag, sid, reply = std::move(reply)](LineEngine& engine) mutable {
        // on_connect_result recognises the offline case by searching the text, so offline_text
        // must keep the words it looks for.
        if (found == Lookup::offline)
            return on_connect_result(engine, sid, user, std::unexpected(std::string(offline_text)), key_flag, std::move(reply));
        start_direct_capture(engine, sid, user, room_id, TiktokRoute::webview, TiktokAssist::none, std::move(reply));
    });
}

asio::awaitable<void> task_report_reconnect(CommandSender line, std::string user, ReplyReceiver<RpcResult> answer)
{
    auto outcome = co_await answer.wait();
    // Only success is reported here; on_failure and on_offline already log what they need to, and
    // an extra line for each retry would fill the log.
    if (!outcome || !*outcome)
        co_return;
    post_line_job(line, [user = std::move(user)](LineEngine& engine) {
        line_log(engine, "log", "[Tự kết nối lại] Đã vào phòng @" + user);
    });
}

asio::awaitable<void> task_report_game_start(CommandSender line, ReplyReceiver<RpcResult> answer)
{
    auto outcome = co_await answer.wait();
    // The reverse of task_report_reconnect: a success or a missing answer is silent, and only an
    // error is logged.
    if (!outcome || *outcome)
        co_return;
    post_line_job(line, [text = std::move(outcome->error())](LineEngine& engine) { line_log(engine, "warn", "[TikTok] " + text); });
}

TiktokStatus fresh_tiktok_status(const std::string& name)
{
    TiktokStatus status;
    status.connecting = true;
    status.username = name;
    status.shows_route = true;
    return status;
}

} // namespace

void rpc_live_connect(LineEngine& engine, std::string_view input, RpcReply reply, bool keep_watching)
{
    auto name = parse_tiktok_username(input);
    if (name.empty())
        return reply_err(reply, "Chưa nhập @username TikTok");
    // Both refusals come before any change, so bad input or a channel in use leaves the current
    // connection running.
    if (auto free = ensure_channel_free(name, engine.id); !free)
        return reply_err(reply, free.error());

    auto& session = live_session(engine);
    // Read before the fields below change. During an offline watch an automatic attempt keeps the
    // old status, with its offline message, and sends no broadcast, so the pages do not flicker at
    // each poll.
    bool was_watching = keep_watching && session.watching_offline;
    if (!keep_watching)
        session.watching_offline = false;
    session.channel = name;
    if (!keep_watching)
        engine.settings["tiktokUser"] = name;
    session.connection.reset();
    // The old connection and the attempts under way must end before the new targets are made
    // further down, which take their token from the fresh source.
    drop_attempts(session);
    session.direct = false;
    session.forwarded_seen.clear();
    if (was_watching)
        session.tiktok.connecting = true;
    else
        session.tiktok = fresh_tiktok_status(name);
    // Raised before the task is spawned, because the task carries this value; from here on,
    // results of earlier attempts are refused.
    auto sid = ++session.sid;
    // Only a connect asked for by someone stores the channel; an automatic retry changes no
    // settings and needs no save.
    if (!keep_watching)
        save_core_json(engine);
    if (!was_watching)
        broadcast_live_state(engine);

    auto mode = read_tt_mode();
    auto key = read_euler_key();
    // The direct route needs the desktop program present as well as a fitting mode; without it,
    // even "webview_only" goes on to the Euler route below.
    if (desktop_present(engine) && (mode == "webview_only" || mode == "auto")) {
        spawn_task(task_lookup_room(attempt_target(engine), name, !key.empty(), sid, std::move(reply)));
        return;
    }
    session.tiktok.route = TiktokRoute::euler;
    // Worked out before `key` is moved into the task, since a moved-from string no longer tells
    // whether there was a key.
    bool key_flag = !key.empty();
    spawn_task(task_connect_webcast(attempt_target(engine), name, std::move(key), sid, key_flag, std::move(reply)));
}

void end_live_connection(LineEngine& engine)
{
    auto& session = live_session(engine);
    session.connection.reset();
    drop_attempts(session);
    // An attempt that finished just before the stop request can still post its result; the new
    // `sid` makes that job stop at its first check.
    ++session.sid;
}

Json disconnect_live(LineEngine& engine)
{
    auto& session = live_session(engine);
    // Unlike end_live_connection, this also forgets the channel and tells the pages, since the
    // line itself goes on. The status keeps its user name and last error.
    session.channel.clear();
    session.direct = false;
    session.watching_offline = false;
    session.forwarded_seen.clear();
    session.connection.reset();
    drop_attempts(session);
    ++session.sid;
    auto& tiktok = session.tiktok;
    tiktok.connected = false;
    tiktok.connecting = false;
    tiktok.viewer_count = 0;
    tiktok.shows_route = true;
    tiktok.route = TiktokRoute::none;
    tiktok.assist = TiktokAssist::none;
    broadcast_live_state(engine);
    return tiktok_status_json(tiktok);
}

void connect_from_game_start(LineEngine& engine, const std::string& user)
{
    auto& session = live_session(engine);
    // A game start is a fresh try: the pending retry time and the back-off of earlier failures are
    // cleared, so old trouble does not slow it down.
    live_stats(engine).next_attempt_at = 0;
    session.failing_since = 0;
    auto [reply, answer] = make_reply_slot<RpcResult>();
    spawn_task(task_report_game_start(engine.self, std::move(answer)));
    rpc_live_connect(engine, user, std::move(reply), false);
}

void start_direct_capture(LineEngine& engine, std::uint64_t sid, const std::string& username, const std::optional<std::string>& room_id,
    TiktokRoute route, TiktokAssist assist, RpcReply reply)
{
    auto& session = live_session(engine);
    // The lookup or the failed connect took time, and the channel may have changed since. Without
    // this check a late job would put the new channel into capture mode under the old name.
    if (sid != session.sid)
        return reply_err(reply, std::string(changed_text));
    session.direct = true;
    session.watching_offline = false;
    session.direct_since = now_ms();
    session.forwarded_seen.clear();
    auto& tiktok = session.tiktok;
    tiktok.connected = false;
    // The state stays "connecting" although the reply below is a success: it only says that the
    // capture was started. on_direct_room_info sets `connected` once a packet has been decoded.
    tiktok.connecting = true;
    tiktok.last_error.reset();
    tiktok.route = route;
    tiktok.assist = assist;
    if (room_id && !room_id->empty())
        tiktok.room_id = *room_id;
    line_log(engine, "log", fmt::format("[TikTok] Đang mở kết nối trực tiếp trên máy cho @{} ({})", username, tiktok_route_name(route)));
    broadcast_live_state(engine);
    reply_ok(reply, tiktok_status_json(tiktok));
}

void on_direct_room_info(LineEngine& engine, const std::optional<std::string>& room_id)
{
    auto& session = live_session(engine);
    auto& tiktok = session.tiktok;
    if (room_id && !room_id->empty())
        tiktok.room_id = *room_id;
    // Only the first call of a capture goes on to announce the room; later ones just refresh the
    // room id. Without this return each packet would start a new live session and broadcast again.
    if (tiktok.connected)
        return;
    session.watching_offline = false;
    session.failing_since = 0;
    tiktok.connected = true;
    tiktok.connecting = false;
    tiktok.last_error.reset();
    if (tiktok.assist == TiktokAssist::need_verify)
        tiktok.assist = TiktokAssist::none;
    session.connected_at = now_ms();
    auto room = tiktok.room_id.value_or("");
    line_log(engine, "log", fmt::format("[TikTok] Đã vào phòng trực tiếp trên máy @{} ({})", session.channel, room));
    // With no id known yet the capture counts as connected, but no new live session is started.
    if (!room.empty())
        start_new_live_session(engine, room);
    broadcast_live_state(engine);
}

void start_euler_retry(LineEngine& engine, const std::string& username, const std::string& key)
{
    // The `sid` is reused, not raised, so the result counts as long as no other connect or
    // disconnect comes first.
    auto sid = live_session(engine).sid;
    spawn_task(task_connect_webcast(attempt_target(engine), username, key, sid, true, RpcReply()));
}

void switch_to_euler_backup(LineEngine& engine, const std::string& key, std::string_view log_text)
{
    auto& session = live_session(engine);
    // The capture is ended in the session before the retry starts, and the route is set first
    // because hands_over_to_direct reads it if the retry fails.
    session.direct = false;
    session.direct_since = 0;
    session.tiktok.route = TiktokRoute::euler_backup;
    session.tiktok.assist = TiktokAssist::switched_euler;
    if (!log_text.empty())
        line_log(engine, "log", log_text);
    broadcast_live_state(engine);
    start_euler_retry(engine, session.channel, key);
}

void start_automatic_attempt(LineEngine& engine)
{
    // A copy, because rpc_live_connect assigns the session's channel and the report task needs the
    // name afterwards.
    auto channel = live_session(engine).channel;
    auto [reply, answer] = make_reply_slot<RpcResult>();
    rpc_live_connect(engine, channel, std::move(reply), true);
    spawn_task(task_report_reconnect(engine.self, channel, std::move(answer)));
}

void post_euler_key_to_line(const CommandSender& commands, std::string key)
{
    // A line that has closed has no connection to give the key to.
    (void)post_line_job(commands, [key = std::move(key)](LineEngine& engine) { job_apply_euler_key(engine, key); });
}

void job_apply_euler_key(LineEngine& engine, const std::string& key)
{
    auto& session = live_session(engine);
    // Only a capture that waits for a TikTok login moves to the new key, and only in "auto".
    bool switches = session.direct && !session.tiktok.connected && session.tiktok.assist == TiktokAssist::need_verify
        && read_tt_mode() == "auto";
    if (switches)
        switch_to_euler_backup(engine, key, "");
    else
        broadcast_live_state(engine);
}
