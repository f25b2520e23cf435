// The line's methods that choose, start, stop and configure its game.
#include "base/task.hpp"
#include "base/text.hpp"
#include "commands/broadcast.hpp"
#include "commands/commands_wiring.hpp"
#include "commands/preview.hpp"
#include "commands/settings_helpers.hpp"
#include "commands/snapshot.hpp"
#include "game/catalogue.hpp"
#include "game/config_values.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "game/line_settings.hpp"
#include "game/rules_calls.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "lines/line_tables.hpp"
#include "lines/registry.hpp"
#include "live/connection.hpp"
#include "live/session.hpp"
#include "live/text_patterns.hpp"
#include "script/line_wiring.hpp"
#include "script/script_calls.hpp"

#include <fmt/format.h>

#include <array>

namespace {

// A missing key, a null value and params that are no object all read as the same null, so the
// handlers test the value alone. The reference otherwise points into params and lives no longer
// than they do.
const Json& param(const Json& params, const char* key)
{
    static const Json none;
    if (!params.is_object())
        return none;
    auto found = params.find(key);
    return found == params.end() ? none : *found;
}

void reply_snapshot(LineEngine& engine, RpcReply& reply)
{
    reply_ok(reply, build_state_snapshot(engine));
}

// The job owns the reply until the line runs it, and is mutable because sending needs a non-const
// reply.
LineJob reply_snapshot_job(RpcReply reply)
{
    return [reply = std::move(reply)](LineEngine& engine) mutable { reply_snapshot(engine, reply); };
}

// Holds the line's sender instead of the engine, since the wait may be long: the snapshot is built
// in a job posted back to the line, not in this coroutine.
asio::awaitable<void> stop_reply_task(ReplyReceiver<Signal> closed, CommandSender line, RpcReply reply)
{
    // Only the moment matters: the snapshot answers how the stop went.
    (void)co_await closed.wait();
    post_line_job(line, reply_snapshot_job(std::move(reply)));
}

// Loads a game without running it, or closes the prepared one when no game is named. Each path
// that does not fail answers with the snapshot, so the caller reads there what is open now.
void core_prep(LineEngine& engine, Json& params, RpcReply reply)
{
    // A running game is left alone whatever was asked: with "a" running, a request for "b" gets
    // the snapshot of "a".
    if (game_mode(engine) == GameMode::running)
        return reply_snapshot(engine, reply);
    auto const& wanted = param(params, "game");
    if (json_truthy(wanted)) {
        auto id = json_to_text(wanted);
        auto const& open = game_state(engine).game;
        // Naming the game that is already open must not load it a second time; only another id, or
        // no open game, reaches start_game.
        if (!open || open->id != id)
            if (auto started = start_game(engine, id, true); !started)
                return reply_err(reply, started.error());
        return reply_snapshot(engine, reply);
    }
    if (game_mode(engine) == GameMode::prepared) {
        stop_game(engine);
        push_line_state(engine);
    }
    reply_snapshot(engine, reply);
}

// Checks the channel, stores the settings, starts the game, connects, answers and then opens the
// preview. The channel check comes before the first change, so a refused channel leaves the
// settings as they were. A game that fails to start does not undo them: they are saved by then.
void core_start(LineEngine& engine, Json& params, RpcReply reply)
{
    auto const& user = param(params, "tiktokUser");
    std::string channel;
    if (user.is_string()) {
        channel = parse_tiktok_username(user.get_ref<const std::string&>());
        if (auto free = ensure_channel_free(channel, engine.id); !free)
            return reply_err(reply, free.error());
    }
    // A null or empty output keeps the stored one. The preview flag is tested by type instead,
    // because a truth test would drop an explicit false.
    if (auto const& output = param(params, "output"); json_truthy(output))
        engine.settings["output"] = normalize_output(output);
    if (auto const& preview = param(params, "openPreview"); preview.is_boolean())
        engine.settings["openPreview"] = preview;
    if (user.is_string())
        engine.settings["tiktokUser"] = channel;
    save_core_json(engine);

    auto const& wanted = param(params, "game");
    // Without a named game the line starts the one stored as lastGame.
    auto id = json_truthy(wanted) ? json_to_text(wanted) : core_setting_text(engine, "lastGame");
    if (auto started = start_game(engine, id, false); !started)
        return reply_err(reply, started.error());

    // Read from the settings, not from the request, so a start that names no channel still
    // connects to the stored one.
    auto user_name = core_setting_text(engine, "tiktokUser");
    auto const& session = live_session(engine);
    bool linked = session.tiktok.connected || session.tiktok.connecting;
    // Connects only when something would change: with "a" stored and the session on "a" already
    // connecting, nothing is done; a different name or a dropped link connects.
    if (!user_name.empty() && (user_name != session.channel || !linked))
        connect_from_game_start(engine, user_name);
    // The caller is answered once the game runs; the preview browser takes about a
    // second to come up and its outcome was never part of the answer.
    reply_snapshot(engine, reply);
    if (is_core_setting_on(engine, "openPreview"))
        open_preview_window(engine, RpcReply {});
}

// The game stops and the clients are told at once, but the caller's answer waits until the preview
// browser has been closed.
void core_stop_game(LineEngine& engine, Json&, RpcReply reply)
{
    stop_game(engine);
    // Returns at once; the receiver fires when the closing work is done.
    auto closed = spawn_close_preview(engine);
    Json reload = Json::object();
    // The key is sent as null, not left out, so clients can read that no game is open.
    reload["game"] = nullptr;
    broadcast_to_clients(*engine.shared, "live.reload", reload);
    push_line_state(engine);
    spawn_task(stop_reply_task(std::move(closed), engine.self, std::move(reply)));
}

// The list does not depend on the line, so the engine goes unused.
void core_list_games_answer(LineEngine&, Json&, RpcReply reply)
{
    reply_ok(reply, rpc_core_list_games());
}

void core_get_config_answer(LineEngine& engine, Json&, RpcReply reply)
{
    auto config = rpc_core_get_config(engine);
    // Callers get the empty answer in place of a bare null.
    reply_ok(reply, config.is_null() ? empty_config_answer() : std::move(config));
}

// Applies the sent values to the open game and answers with the whole configuration, read again
// after the update.
void core_set_config(LineEngine& engine, Json& params, RpcReply reply)
{
    auto const& open = game_state(engine).game;
    if (!open)
        return reply_err(reply, no_game_text);
    // A settings page may still show the game that was open before; its values must not land in
    // the current one. A request without a game name skips this check.
    if (auto const& game = param(params, "game"); json_truthy(game) && json_to_text(game) != open->id)
        return reply_err(reply, "Game đã đổi, mở lại phần tùy chỉnh");
    auto const& values = param(params, "values");
    // With a game open the update cannot fail; the reply gives the values as they now are.
    (void)update_game_config(engine, values.is_object() ? values : Json::object());
    reply_ok(reply, rpc_core_get_config(engine));
}

// Takes the values from the open game's schema for the given group and sends them through the same
// update as an edit by hand.
void core_reset_config(LineEngine& engine, Json& params, RpcReply reply)
{
    auto const& open = game_state(engine).game;
    if (!open)
        return reply_err(reply, no_game_text);
    // With a game open the update cannot fail; the reply gives the values as they now are.
    (void)update_game_config(engine, config_reset_values(open->schema, param_text(params, "group")));
    reply_ok(reply, rpc_core_get_config(engine));
}

// Clears the board, the donors and the recent events even with no game open; the two script calls
// follow only when there is one. The push comes last, so clients see the state as the hooks left
// it.
void core_reset_game(LineEngine& engine, Json&, RpcReply reply)
{
    auto& state = game_state(engine);
    state.board.clear();
    state.donors = Json::object();
    state.recent_events.clear();
    schedule_core_state_save(engine);
    if (state.game) {
        // A call the script machine had to stop is logged where it stopped, a hook's own
        // fault by the host; the reset of the core's records stands either way.
        (void)call_host_action(engine, "resetState");
        (void)call_rules_hook(engine, "onReset", Json::array());
    }
    push_line_state(engine);
    reply_ok(reply, ok_answer());
}

// Narrower than core_reset_game: donors and recent events stay, and the rules get onResetBoard
// instead of onReset.
void core_reset_board(LineEngine& engine, Json&, RpcReply reply)
{
    game_state(engine).board.clear();
    schedule_core_state_save(engine);
    // The hook's faults are logged by the host; its value is not used.
    (void)call_rules_hook(engine, "onResetBoard", Json::array());
    push_line_state(engine);
    reply_ok(reply, ok_answer());
}

void core_reload_rules(LineEngine& engine, Json&, RpcReply reply)
{
    reply_ok(reply, reload_game_rules(engine, "bấm nạp lại"));
}

} // namespace

// The strings are the names callers send, so renaming a handler is free but changing a string
// breaks its callers.
void add_game_methods(LineWiring& wiring)
{
    wiring.add_method("core.prep", core_prep);
    wiring.add_method("core.start", core_start);
    wiring.add_method("core.stopGame", core_stop_game);
    wiring.add_method("core.listGames", core_list_games_answer);
    wiring.add_method("core.getConfig", core_get_config_answer);
    wiring.add_method("core.setConfig", core_set_config);
    wiring.add_method("core.resetConfig", core_reset_config);
    wiring.add_method("core.resetGame", core_reset_game);
    wiring.add_method("core.resetBoard", core_reset_board);
    wiring.add_method("core.reloadRules", core_reload_rules);
}
