// The host functions on __fw that reach the pages of the line: events, state, reloads.
#include "commands/broadcast.hpp"
#include "commands/commands_wiring.hpp"
#include "commands/emission.hpp"
#include "game/game_state.hpp"
#include "lines/line_engine.hpp"
#include "script/host_args.hpp"
#include "script/host_functions.hpp"
#include "script/line_wiring.hpp"

namespace {

// Text that is not one whole JSON value counts as an empty object.
Json json_or_empty_object(const std::string& text)
{
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json::object();
}

// Takes the type as plain text and the data and options as JSON text. The arguments are all read
// before failed() is asked once. The event goes back as JSON text, so the script sees the
// generated id and whether ttsText was emptied.
jsrt::HostResult host_emit(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "emit", 3);
    auto type = in.text(0);
    auto data = in.text(1);
    auto opts = in.text(2);
    if (in.failed())
        return in.error();
    return json_dump(emit_game_event(engine, type, json_or_empty_object(data), json_or_empty_object(opts)));
}

// Takes no arguments and also publishes the line's status, as push_line_state does both.
jsrt::HostResult host_broadcast_state(LineEngine& engine, const jsrt::Args&)
{
    push_line_state(engine);
    return jsrt::Undefined {};
}

jsrt::HostResult host_reload_screens(LineEngine& engine, const jsrt::Args&)
{
    // With no game chosen the pages still get live.reload, with "game" set to null.
    auto const& game = game_state(engine).game;
    Json params = Json::object();
    params["game"] = game ? Json(game->id) : Json();
    broadcast_to_clients(*engine.shared, "live.reload", params);
    return jsrt::Undefined {};
}

} // namespace

// The names given here are the ones scripts call, so renaming one breaks the scripts that use it.
void add_event_host_functions(LineWiring& wiring)
{
    wiring.add_host_function("emit", host_emit);
    wiring.add_host_function("broadcastState", host_broadcast_state);
    wiring.add_host_function("reloadScreens", host_reload_screens);
}
