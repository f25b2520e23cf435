#include "game/game_host_rows.hpp"

#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "game/coin_board.hpp"
#include "game/lifecycle.hpp"
#include "script/host_args.hpp"
#include "script/line_engine.hpp"

#include <cmath>

namespace {

using Engine = std::shared_ptr<LineEngine>;

jsrt::HostResult nothing()
{
    return jsrt::Undefined {};
}

jsrt::HostRow board_add_row(const Engine& engine)
{
    return { "boardAdd", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "boardAdd", 4);
                auto key = in.text(0);
                auto name = in.text(1);
                auto avatar = in.text(2);
                auto coins = in.number(3);
                if (in.failed())
                    return in.error();
                engine->board.add(key, name, avatar, coins, now_ms());
                schedule_core_state_save(*engine);
                return nothing();
            } };
}

jsrt::HostRow board_top_row(const Engine& engine)
{
    return { "boardTop", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "boardTop", 1);
                auto count = in.id(0);
                if (in.failed())
                    return in.error();
                return json_dump(engine->board.top_json(static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX))));
            } };
}

jsrt::HostRow board_reset_row(const Engine& engine)
{
    return { "boardReset", [engine](const jsrt::Args&) -> jsrt::HostResult {
                engine->board.clear();
                schedule_core_state_save(*engine);
                push_line_state(*engine);
                return nothing();
            } };
}

jsrt::HostRow mark_donor_row(const Engine& engine)
{
    return { "markDonor", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "markDonor", 1);
                auto key = in.text(0);
                if (in.failed())
                    return in.error();
                if (key.empty())
                    return nothing();
                mark_donor(engine->donors, key);
                schedule_core_state_save(*engine);
                return nothing();
            } };
}

jsrt::HostRow is_gifter_row(const Engine& engine)
{
    return { "isGifter", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "isGifter", 1);
                auto key = in.text(0);
                if (in.failed())
                    return in.error();
                return engine->gifters.contains(key);
            } };
}

jsrt::HostRow set_cfg_row(const Engine& engine)
{
    return { "setCfg", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "setCfg", 1);
                auto text = in.text(0);
                if (in.failed())
                    return in.error();
                auto values = parse_json(text);
                return json_dump(update_game_config(*engine, values ? *values : Json::object()));
            } };
}

jsrt::HostRow cfg_changed_row(const Engine& engine)
{
    return { "cfgChanged", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "cfgChanged", 1);
                auto key = in.text(0);
                if (in.failed())
                    return in.error();
                return engine->game && engine->game->stored_cfg.is_object() && engine->game->stored_cfg.contains(key);
            } };
}

// done(id, json) and fail(id, message): the first answer of a call wins, later ones do nothing.
jsrt::HostRow reply_row(const Engine& engine, std::string name)
{
    return { name, [engine, name](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, name, 2);
                auto id = in.id(0);
                auto text = in.text(1);
                if (in.failed())
                    return in.error();
                auto waiting = engine->pending_rpcs.find(id);
                if (waiting == engine->pending_rpcs.end())
                    return nothing();
                auto call = std::move(waiting->second);
                engine->pending_rpcs.erase(waiting);
                if (name == "fail") {
                    reply_err(call.reply, std::move(text));
                } else {
                    auto value = parse_json(text);
                    reply_ok(call.reply, value ? std::move(*value) : Json());
                }
                return nothing();
            } };
}

} // namespace

std::vector<jsrt::HostRow> coin_board_host_rows(const Engine& engine)
{
    return { board_add_row(engine), board_top_row(engine), board_reset_row(engine), mark_donor_row(engine), is_gifter_row(engine) };
}

std::vector<jsrt::HostRow> game_settings_host_rows(const Engine& engine)
{
    return { set_cfg_row(engine), cfg_changed_row(engine) };
}

std::vector<jsrt::HostRow> game_reply_host_rows(const Engine& engine)
{
    return { reply_row(engine, "done"), reply_row(engine, "fail") };
}
