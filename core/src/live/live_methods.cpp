// The live connection methods: connect and disconnect from the pages, and the
// desktop program's capture view feeding the line.
#include "base/text.hpp"
#include "base/time.hpp"
#include "lines/desktop_seen.hpp"
#include "lines/line_tables.hpp"
#include "live/connection.hpp"
#include "live/euler_key.hpp"
#include "live/event_dispatch.hpp"
#include "live/live_stats.hpp"
#include "live/live_wiring.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"
#include "script/host_functions.hpp"
#include "script/line_wiring.hpp"
#include "tiktok/gift_table.hpp"

namespace {

// Only a non-negative whole JSON number counts; 5.0 and "5" do not.
std::uint64_t capture_sid(const Json& params)
{
    auto const& sid = param_value(params, "sid");
    if (sid.is_number_unsigned())
        return sid.get<std::uint64_t>();
    // The sign is checked before the cast, since -1 would otherwise become a huge unsigned number.
    // Zero is left to the return below and means that no usable sid was sent.
    if (sid.is_number_integer() && sid.get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(sid.get<std::int64_t>());
    return 0;
}

// Lets a capture report through only if it belongs to the current connection generation and the
// line still takes its events from the capture. The test against 0 matters because a session
// starts with sid 0, which a report without a sid would otherwise match.
bool passes_capture_gate(LineEngine& engine, const Json& params)
{
    auto sid = capture_sid(params);
    auto const& session = live_session(engine);
    return sid != 0 && sid == session.sid && session.direct;
}

// Clears the planned attempt time, as this attempt is made now. A missing or empty username falls
// back to the tiktokUser setting. The reply is moved into rpc_live_connect, so it must not be used
// here afterwards.
void live_connect(LineEngine& engine, Json& params, RpcReply reply)
{
    live_stats(engine).next_attempt_at = 0;
    auto const& username = param_value(params, "username");
    auto input = json_truthy(username) ? json_to_text(username) : core_setting_text(engine, "tiktokUser");
    rpc_live_connect(engine, input, std::move(reply), false);
}

void live_disconnect(LineEngine& engine, Json&, RpcReply reply)
{
    reply_ok(reply, disconnect_live(engine));
}

// Acts on a capture that met a login page, unless the line is already connected. In auto mode with
// a saved key the line switches to the backup connection; otherwise the status asks the user to
// verify, and it is filled in before the broadcast so the pages get the new text.
void report_login_needed(LineEngine& engine)
{
    auto& session = live_session(engine);
    if (session.tiktok.connected)
        return;
    auto channel = session.channel;
    auto mode = read_tt_mode();
    auto key = read_euler_key();
    if (mode == "auto" && !key.empty())
        return switch_to_euler_backup(engine, key,
            "[TikTok] @" + channel + " yêu cầu đăng nhập trên web — chuyển ngay sang Khoá Euler dự phòng");
    session.direct_since = 0;
    session.tiktok.assist = TiktokAssist::need_verify;
    session.tiktok.last_error
        = "Kênh này cần đăng nhập TikTok 1 lần trên trình duyệt (bấm Mở trình duyệt xác nhận hoặc dán khoá Euler dự phòng)";
    line_log(engine, "log", "[TikTok] @" + channel + ": Kênh yêu cầu đăng nhập 1 lần trên trình duyệt");
    broadcast_live_state(engine);
}

// Takes over only what the report really holds: an empty room id or a viewer count below 1 leaves
// the earlier value in place, and a count such as 12.5 is ignored because it is not a whole
// number.
void take_reported_room(LineEngine& engine, const Json& params)
{
    auto& session = live_session(engine);
    if (auto room = param_text(params, "roomId"); !room.empty())
        session.tiktok.room_id = room;
    auto const& viewers = param_value(params, "viewerCount");
    bool whole = viewers.is_number_unsigned() || viewers.is_number_integer();
    if (whole && viewers.get<std::int64_t>() >= 1)
        session.tiktok.viewer_count = viewers.get<std::int64_t>();
}

// The desktop program is noted as seen before the gate, so even a report from an outdated capture
// proves that it is running. Such a report changes nothing else and is still answered with ok.
void live_wv_state(LineEngine& engine, Json& params, RpcReply reply)
{
    note_desktop_seen();
    if (passes_capture_gate(engine, params)) {
        auto channel = live_session(engine).channel;
        if (json_truthy(param_value(params, "offline"))) {
            // Cleared first, so that later reports and packets of this capture no longer pass the
            // gate.
            live_session(engine).direct = false;
            auto sid = live_session(engine).sid;
            // The offline report takes the same path as a failed connection attempt. It gets an
            // empty reply because the caller of this method is answered at the end.
            on_connect_result(engine, sid, channel, std::unexpected(std::string("The requested user isn't online :(")),
                !read_euler_key().empty(), RpcReply());
        } else if (json_truthy(param_value(params, "needLogin"))) {
            report_login_needed(engine);
        } else {
            take_reported_room(engine, params);
        }
    }
    reply_ok(reply, ok_answer());
}

// The list is not checked against a sid, since it is handed to the gift table and not to this
// line's session.
void live_wv_gifts(LineEngine&, Json& params, RpcReply reply)
{
    note_desktop_seen();
    parse_gift_list(param_value(params, "data"));
    reply_ok(reply, ok_answer());
}

// Feeds a captured packet into the line's own event route. The session's forwarded_seen goes into
// the decoding so that a message forwarded twice can be recognised. A packet that fails the gate
// or cannot be decoded is still answered with ok, but does not count as a sign of life from the
// room.
void live_wv_packet(LineEngine& engine, Json& params, RpcReply reply)
{
    note_desktop_seen();
    if (!passes_capture_gate(engine, params))
        return reply_ok(reply, ok_answer());
    auto& session = live_session(engine);
    auto decoded = decode_forwarded_text(param_text(params, "b64"), session.forwarded_seen);
    if (!decoded)
        return reply_ok(reply, ok_answer());
    session.last_room_signal_at = now_ms();
    on_direct_room_info(engine, decoded->room_id);
    // Read after the room info has been handled, so the events carry the generation in force at
    // that point; events with any other would be dropped.
    auto sid = live_session(engine).sid;
    for (auto& event : decoded->events) {
        event.generation = sid;
        route_live_event(engine, std::move(event));
    }
    reply_ok(reply, ok_answer());
}

} // namespace

void add_live_methods(LineWiring& wiring)
{
    wiring.add_method("live.connect", live_connect);
    wiring.add_method("live.disconnect", live_disconnect);
    wiring.add_method("live.wvState", live_wv_state);
    wiring.add_method("live.wvGifts", live_wv_gifts);
    wiring.add_method("live.wvPacket", live_wv_packet);
}
