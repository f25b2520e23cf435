#include "script/script_calls.hpp"

#include "script/line_engine.hpp"
#include "script/line_script.hpp"

#include <array>
#include <vector>

namespace {

constexpr std::string_view no_machine = "Máy JS của line chưa sẵn sàng";

// A game opened only for customising must not react to the room.
constexpr std::array room_hooks = { "onGift", "onJoin", "onLike", "onShare", "onFollow", "onComment", "onNewLive", "simStep", "welcomeLine" };

std::optional<Json> json_result(const std::expected<jsrt::Value, std::string>& result)
{
    if (!result || result->kind != jsrt::Kind::String)
        return std::nullopt;
    return parse_json(result->text);
}

std::string conversion_text(jsrt::Kind found, std::string_view wanted)
{
    return "Error converting from js '" + std::string(jsrt::kind_name(found)) + "' into type '" + std::string(wanted) + "'";
}

} // namespace

std::expected<jsrt::Value, std::string> call_host(LineEngine& engine, std::string_view function, std::span<const jsrt::CallArg> args)
{
    if (!engine.script || !engine.script->machine)
        return std::unexpected(std::string(no_machine));
    auto result = engine.script->machine->call("__host", function, args);
    if (!result)
        return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}

std::optional<Json> call_rules_hook(LineEngine& engine, std::string_view name, const Json& arguments)
{
    if (!engine.game)
        return std::nullopt;
    if (engine.prepared_only)
        for (auto hook : room_hooks)
            if (name == hook)
                return std::nullopt;
    std::array<jsrt::CallArg, 2> args { std::string(name), json_dump(arguments) };
    return json_result(call_host(engine, "call", args));
}

std::optional<Json> read_rules_prop(LineEngine& engine, std::string_view name)
{
    if (!engine.game)
        return std::nullopt;
    std::array<jsrt::CallArg, 1> args { std::string(name) };
    return json_result(call_host(engine, "prop", args));
}

std::expected<bool, std::string> call_host_run_pending(LineEngine& engine)
{
    auto result = call_host(engine, "runPending", {});
    if (!result)
        return std::unexpected(result.error());
    if (result->kind != jsrt::Kind::Bool)
        return std::unexpected(conversion_text(result->kind, "bool"));
    return result->boolean;
}

std::expected<void, std::string> call_host_set_cfg(LineEngine& engine, const std::string& values_json)
{
    std::array<jsrt::CallArg, 1> args { values_json };
    auto result = call_host(engine, "setCfg", args);
    if (!result)
        return std::unexpected(result.error());
    return {};
}

std::expected<void, std::string> call_host_resolve_or_reject(LineEngine& engine, std::string_view which, double request_id, const std::string& text)
{
    std::array<jsrt::CallArg, 2> args { request_id, text };
    auto result = call_host(engine, which, args);
    if (!result)
        return std::unexpected(result.error());
    return {};
}

std::expected<void, std::string> call_host_action(LineEngine& engine, std::string_view name)
{
    auto result = call_host(engine, name, {});
    if (!result)
        return std::unexpected(result.error());
    return {};
}

std::expected<jsrt::Held, std::string> eval_module(LineEngine& engine, std::string_view name, std::string_view source)
{
    if (!engine.script || !engine.script->machine)
        return std::unexpected(std::string(no_machine));
    auto result = engine.script->machine->eval_module(name, source);
    if (!result)
        return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}
