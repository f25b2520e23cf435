#include "commands/game_methods.hpp"

#include "base/task.hpp"
#include "base/text.hpp"
#include "commands/broadcast.hpp"
#include "commands/preview.hpp"
#include "commands/snapshot.hpp"
#include "game/catalogue.hpp"
#include "game/config_values.hpp"
#include "game/lifecycle.hpp"
#include "game/line_settings.hpp"
#include "lines/line_jobs.hpp"
#include "lines/registry.hpp"
#include "script/line_engine.hpp"
#include "script/script_calls.hpp"

#include <array>

namespace {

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

LineJob reply_snapshot_job(RpcReply reply)
{
    return [reply = std::move(reply)](LineEngine& engine) mutable { reply_snapshot(engine, reply); };
}

asio::awaitable<void> stop_reply_task(ReplyReceiver<Signal> closed, CommandSender line, RpcReply reply)
{
    (void)co_await closed.wait();
    post_line_job(line, reply_snapshot_job(std::move(reply)));
}

} // namespace

void connect_line_channel(LineEngine&, const std::string&)
{
    // The live session connects the line to the channel here once it lands.
}

void rpc_core_prep(LineEngine& engine, Json& params, RpcReply reply)
{
    if (game_mode(engine) == GameMode::running)
        return reply_snapshot(engine, reply);
    auto const& wanted = param(params, "game");
    if (json_truthy(wanted)) {
        auto id = json_to_text(wanted);
        if (!engine.game || engine.game->id != id)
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

void rpc_core_start(LineEngine& engine, Json& params, RpcReply reply)
{
    auto const& user = param(params, "tiktokUser");
    std::string channel;
    if (user.is_string()) {
        channel = std::string(trim_ascii_space(user.get_ref<const std::string&>()));
        if (auto free = ensure_channel_free(channel, engine.id); !free)
            return reply_err(reply, free.error());
    }
    if (auto const& output = param(params, "output"); json_truthy(output))
        engine.settings["output"] = output;
    if (auto const& preview = param(params, "openPreview"); preview.is_boolean())
        engine.settings["openPreview"] = preview;
    if (user.is_string())
        engine.settings["tiktokUser"] = channel;
    save_core_json(engine);

    auto const& wanted = param(params, "game");
    auto id = json_truthy(wanted) ? json_to_text(wanted) : core_setting_text(engine, "lastGame");
    if (auto started = start_game(engine, id, false); !started)
        return reply_err(reply, started.error());

    auto user_name = core_setting_text(engine, "tiktokUser");
    bool linked = json_truthy(engine.tiktok.value("connected", Json())) || json_truthy(engine.tiktok.value("connecting", Json()));
    if (!user_name.empty() && (user_name != engine.channel || !linked)) {
        engine.next_reconnect_at = 0;
        engine.retry_count = 0;
        connect_line_channel(engine, user_name);
    }
    if (is_core_setting_on(engine, "openPreview"))
        return open_preview_window(engine, reply_snapshot_job(std::move(reply)));
    reply_snapshot(engine, reply);
}

void rpc_core_stop_game(LineEngine& engine, Json&, RpcReply reply)
{
    stop_game(engine);
    auto closed = spawn_close_preview(engine);
    Json reload = Json::object();
    reload["game"] = nullptr;
    broadcast_to_clients(*engine.shared, "live.reload", reload);
    push_line_state(engine);
    spawn_task(stop_reply_task(std::move(closed), engine.self, std::move(reply)));
}

void rpc_core_list_games_method(LineEngine&, Json&, RpcReply reply)
{
    reply_ok(reply, rpc_core_list_games());
}

void rpc_core_get_config_method(LineEngine& engine, Json&, RpcReply reply)
{
    auto config = rpc_core_get_config(engine);
    reply_ok(reply, config.is_null() ? empty_config_answer() : std::move(config));
}

void rpc_core_set_config(LineEngine& engine, Json& params, RpcReply reply)
{
    if (!engine.game)
        return reply_err(reply, no_game_text);
    if (auto const& game = param(params, "game"); json_truthy(game) && json_to_text(game) != engine.game->id)
        return reply_err(reply, "Game đã đổi, mở lại phần tùy chỉnh");
    auto const& values = param(params, "values");
    (void)update_game_config(engine, values.is_object() ? values : Json::object());
    reply_ok(reply, rpc_core_get_config(engine));
}

void rpc_core_reset_config(LineEngine& engine, Json& params, RpcReply reply)
{
    if (!engine.game)
        return reply_err(reply, no_game_text);
    (void)update_game_config(engine, config_reset_values(engine.game->schema, param_text(params, "group")));
    reply_ok(reply, rpc_core_get_config(engine));
}

void rpc_core_reset_game(LineEngine& engine, Json&, RpcReply reply)
{
    engine.board.clear();
    engine.donors = Json::object();
    engine.recent_events.clear();
    schedule_core_state_save(engine);
    if (engine.game) {
        (void)call_host_action(engine, "resetState");
        (void)call_rules_hook(engine, "onReset", Json::array());
    }
    push_line_state(engine);
    Json ok = Json::object();
    ok["ok"] = true;
    reply_ok(reply, std::move(ok));
}

void rpc_core_reset_board(LineEngine& engine, Json&, RpcReply reply)
{
    engine.board.clear();
    schedule_core_state_save(engine);
    (void)call_rules_hook(engine, "onResetBoard", Json::array());
    push_line_state(engine);
    Json ok = Json::object();
    ok["ok"] = true;
    reply_ok(reply, std::move(ok));
}

void rpc_core_reload_rules(LineEngine& engine, Json&, RpcReply reply)
{
    reply_ok(reply, reload_game_rules(engine, "bấm nạp lại"));
}

void dispatch_game_call(LineEngine& engine, const std::string& method, const Json& params, RpcReply reply)
{
    if (!engine.game)
        return reply_err(reply, no_such_method_text(method));
    // A page that keeps calling a game that never answers must not grow the map without end.
    if (engine.pending_rpcs.size() >= pending_game_calls_limit)
        return reply_err(reply, "Game đang bận, chưa trả lời các lệnh trước");
    auto id = ++engine.rpc_seq;
    engine.pending_rpcs.emplace(id, PendingGameCall { method, std::move(reply) });
    std::array<jsrt::CallArg, 3> args { method.substr(5), json_dump(params), static_cast<double>(id) };
    auto accepted = call_host(engine, "rpc", args);
    if (accepted && accepted->kind == jsrt::Kind::Bool && accepted->boolean)
        return;
    auto waiting = engine.pending_rpcs.find(id);
    if (waiting == engine.pending_rpcs.end())
        return; // the rules answered already
    auto call = std::move(waiting->second);
    engine.pending_rpcs.erase(waiting);
    reply_err(call.reply, no_such_method_text(method));
}
