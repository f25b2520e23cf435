/*
 * Sends viewer events to the pages and starts a new coin board when the line enters another room.
 * Both work on state held by the engine: the channel comes from the live session, the board and
 * its room id from the game state.
 */
#include "live/raw_events.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "game/rules_calls.hpp"
#include "lines/line_hooks.hpp"
#include "live/event_memo.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"
#include "script/host_functions.hpp"
#include "speech/line_speech.hpp"

#include <fmt/format.h>

void broadcast_raw_event(LineEngine& engine, std::string_view kind, const EventUser& user, const Json& extra)
{
    auto name = sanitized_name(engine, user.nickname.empty() ? user.unique_id : user.nickname);
    Json raw = Json::object();
    raw["type"] = kind;
    raw["key"] = to_valid_utf8(viewer_key(user));
    raw["uniqueId"] = to_valid_utf8(user.unique_id);
    raw["name"] = name;
    // A viewer counts as anonymous when the cleaned name equals the line's default name.
    raw["anon"] = name == line_speech(engine).default_name;
    raw["avatar"] = to_valid_utf8(user.avatar);
    raw["channel"] = live_session(engine).channel;
    raw["at"] = now_ms();
    merge_json_object(raw, extra);
    notify_line(engine, "live.raw", raw);
}

void start_new_live_session(LineEngine& engine, const std::string& room_id)
{
    auto& state = game_state(engine);
    // Entering the same room again, as after a reconnect, keeps the board and the gifters.
    if (room_id.empty() || room_id == state.board_room_id)
        return;
    // With no earlier room id, the existing board is kept and simply tied to this room.
    if (!state.board_room_id.empty()) {
        state.board.clear();
        line_log(engine, "log", fmt::format("[Bảng xu] Phiên live mới (phòng {}): làm bảng mới.", room_id));
    }
    state.board_room_id = room_id;
    state.gifters.clear();
    schedule_core_state_save(engine);
    // The hook's faults are logged by the host; its value is not used.
    (void)call_rules_hook(engine, "onNewLive", Json::array());
    push_line_state_from_below(engine);
}
