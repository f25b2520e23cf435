// The game's host functions on __fw: the coin board and donors, the game's own
// settings, and the answers to game.* calls.
#include "game/coin_board.hpp"
#include "game/game_state.hpp"
#include "game/game_calls.hpp"
#include "game/game_wiring.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_hooks.hpp"
#include "lines/line_tables.hpp"
#include "script/host_args.hpp"
#include "script/host_functions.hpp"
#include "script/line_wiring.hpp"

#include <algorithm>
#include <cstdint>

namespace {

jsrt::HostResult nothing()
{
    return jsrt::Undefined {};
}

jsrt::HostResult host_board_add(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "boardAdd", 4);
    auto key = in.text(0);
    auto name = in.text(1);
    auto avatar = in.text(2);
    auto coins = in.number(3);
    // Checked once after all four reads, so a bad argument leaves the board as it was.
    if (in.failed())
        return in.error();
    game_state(engine).board.add(key, name, avatar, coins, now_ms());
    // A burst of adds shares one write: each puts the save 1200 ms ahead, but no later than 5
    // seconds after the first unsaved change.
    schedule_core_state_save(engine);
    return nothing();
}

jsrt::HostResult host_board_top(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "boardTop", 1);
    auto count = in.id(0);
    if (in.failed())
        return in.error();
    // The count is 64 bits wide and is clamped before the cast: where size_t has 32 bits,
    // 4294967296 would otherwise become 0.
    return json_dump(game_state(engine).board.top_json(static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX))));
}

jsrt::HostResult host_board_reset(LineEngine& engine, const jsrt::Args&)
{
    game_state(engine).board.clear();
    schedule_core_state_save(engine);
    // Unlike an add, a reset also pushes the line's state at once.
    push_line_state_from_below(engine);
    return nothing();
}

jsrt::HostResult host_mark_donor(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "markDonor", 1);
    auto key = in.text(0);
    if (in.failed())
        return in.error();
    // An empty key is accepted quietly: nobody is marked and no save is scheduled.
    if (key.empty())
        return nothing();
    mark_donor(game_state(engine).donors, key);
    schedule_core_state_save(engine);
    return nothing();
}

jsrt::HostResult host_is_gifter(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "isGifter", 1);
    auto key = in.text(0);
    if (in.failed())
        return in.error();
    // Asks gifters, not donors, so a key known only through markDonor gives false.
    return game_state(engine).gifters.contains(key);
}

jsrt::HostResult host_set_cfg(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "setCfg", 1);
    auto text = in.text(0);
    if (in.failed())
        return in.error();
    auto values = parse_json(text);
    // Text that is not JSON goes on as an empty object, so the script still gets an answer object.
    // The update can call onConfig before it returns, so the rules may be entered again from
    // inside their own setCfg.
    return json_dump(update_game_config(engine, values ? *values : Json::object()));
}

jsrt::HostResult host_cfg_changed(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "cfgChanged", 1);
    auto key = in.text(0);
    if (in.failed())
        return in.error();
    auto const& game = game_state(engine).game;
    // Looks in stored_cfg rather than cfg, which has defaults filled in: a key that has only its
    // default gives false, as does any key when no game is open.
    return game && game->stored_cfg.is_object() && game->stored_cfg.contains(key);
}

// done(id, json) and fail(id, message): the first answer of a call wins, later ones do nothing.
jsrt::HostResult answer_game_call(LineEngine& engine, const jsrt::Args& args, bool failed)
{
    HostArgs in(args, failed ? "fail" : "done", 2);
    auto id = in.id(0);
    auto text = in.text(1);
    if (in.failed())
        return in.error();
    auto& pending = game_state(engine).pending_calls;
    auto waiting = pending.find(id);
    if (waiting == pending.end())
        return nothing();
    // Taken out of the map before the reply goes, so a second done or fail for this id finds
    // nothing.
    auto call = std::move(waiting->second);
    pending.erase(waiting);
    if (failed) {
        // The message of fail is passed on as plain text; only the text of done is parsed.
        reply_err(call.reply, std::move(text));
    } else {
        auto value = parse_json(text);
        // Text that does not parse still counts as success, with null as the result: done(7, "{")
        // answers call 7 with null.
        reply_ok(call.reply, value ? std::move(*value) : Json());
    }
    return nothing();
}

} // namespace

void add_game_host_functions(LineWiring& wiring)
{
    wiring.add_host_function("boardAdd", host_board_add);
    wiring.add_host_function("boardTop", host_board_top);
    wiring.add_host_function("boardReset", host_board_reset);
    wiring.add_host_function("markDonor", host_mark_donor);
    wiring.add_host_function("isGifter", host_is_gifter);
    wiring.add_host_function("setCfg", host_set_cfg);
    wiring.add_host_function("cfgChanged", host_cfg_changed);
    // done and fail share one function, so both settle a call by the same rules and differ only in
    // the flag.
    wiring.add_host_function("done", [](LineEngine& engine, const jsrt::Args& args) { return answer_game_call(engine, args, false); });
    wiring.add_host_function("fail", [](LineEngine& engine, const jsrt::Args& args) { return answer_game_call(engine, args, true); });
}
