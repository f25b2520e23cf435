/*
 * Passes hook calls and property reads to the script host as text and turns its JSON answers back
 * into values.
 */
#include "game/rules_calls.hpp"

#include "game/game_state.hpp"
#include "script/script_calls.hpp"

#include <array>

namespace {

// A game opened only for customising must not react to the room.
constexpr std::array room_hooks = { "onGift", "onJoin", "onLike", "onShare", "onFollow", "onComment", "onNewLive", "simStep", "welcomeLine" };

std::optional<Json> json_result(const std::expected<jsrt::Value, std::string>& result)
{
    // The host answers in JSON text, so a failed call or any other kind of value counts as no
    // answer.
    if (!result || result->kind != jsrt::Kind::String)
        return std::nullopt;
    return parse_json(result->text);
}

} // namespace

std::optional<Json> call_rules_hook(LineEngine& engine, std::string_view name, const Json& arguments)
{
    auto const& state = game_state(engine);
    if (!state.game)
        return std::nullopt;
    // Only the listed hooks are held back; a prepared game still gets every other hook.
    if (state.prepared_only)
        for (auto hook : room_hooks)
            if (name == hook)
                return std::nullopt;
    std::array<jsrt::CallArg, 2> args { std::string(name), json_dump(arguments) };
    return json_result(call_host(engine, "call", args));
}

std::optional<Json> read_rules_prop(LineEngine& engine, std::string_view name)
{
    if (!game_state(engine).game)
        return std::nullopt;
    std::array<jsrt::CallArg, 1> args { std::string(name) };
    return json_result(call_host(engine, "prop", args));
}
