/*
 * Funnels the core's calls into a line's script through two routines, call_host for functions of
 * `__host` and eval_module for modules. Both refuse to run without a machine and cut a script
 * error down to its text. The smaller routines build the arguments, pass failures on, and either
 * check the result or drop it.
 */
#include "script/script_calls.hpp"

#include "base/try.hpp"
#include "lines/line_engine.hpp"
#include "script/line_script.hpp"

#include <array>
#include <vector>

namespace {

constexpr std::string_view no_machine = "Máy JS của line chưa sẵn sàng";

std::string conversion_text(jsrt::Kind found, std::string_view wanted)
{
    return "Error converting from js '" + std::string(jsrt::kind_name(found)) + "' into type '" + std::string(wanted) + "'";
}

} // namespace

std::expected<jsrt::Value, std::string> call_host(LineEngine& engine, std::string_view function, std::span<const jsrt::CallArg> args)
{
    // Both pointers are tested, because a LineScript starts out with an empty machine until
    // create_line_script has filled it.
    if (!engine.script || !engine.script->machine)
        return std::unexpected(std::string(no_machine));
    auto result = engine.script->machine->call("__host", function, args);
    if (!result)
        return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}

std::expected<bool, std::string> call_host_run_pending(LineEngine& engine)
{
    auto result = call_host(engine, "runPending", {});
    FW_TRY(result);
    // The kind must match exactly, with no JavaScript truthiness: a returned 1 or undefined is an
    // error, not true or false.
    if (result->kind != jsrt::Kind::Bool)
        return std::unexpected(conversion_text(result->kind, "bool"));
    return result->boolean;
}

std::expected<void, std::string> call_host_set_cfg(LineEngine& engine, const std::string& values_json)
{
    std::array<jsrt::CallArg, 1> args { values_json };
    // Only failure counts here; whatever setCfg returns is dropped.
    FW_TRY(call_host(engine, "setCfg", args));
    return {};
}

std::expected<void, std::string> call_host_resolve_or_reject(LineEngine& engine, std::string_view which, double request_id, const std::string& text)
{
    // The id travels as a double, like any JavaScript number, so whole ids stay exact up to 2 to
    // the power of 53.
    std::array<jsrt::CallArg, 2> args { request_id, text };
    FW_TRY(call_host(engine, which, args));
    return {};
}

std::expected<void, std::string> call_host_action(LineEngine& engine, std::string_view name)
{
    FW_TRY(call_host(engine, name, {}));
    return {};
}

// Gives a held reference to the module's result instead of a plain value, so the caller can pass
// it back into the script, as load_rules_module does for staging.
std::expected<jsrt::Held, std::string> eval_module(LineEngine& engine, std::string_view name, std::string_view source)
{
    if (!engine.script || !engine.script->machine)
        return std::unexpected(std::string(no_machine));
    auto result = engine.script->machine->eval_module(name, source);
    if (!result)
        return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}
