#pragma once
// Calls into the running game's rules: hooks and properties of its rules object.
#include "base/json.hpp"

#include <optional>
#include <string_view>

struct LineEngine;

// __host.call(name, args as JSON). None for no game, a hook a prepared game must not
// get, a missing hook, or any failure; JSON null for a hook that returned nothing.
std::optional<Json> call_rules_hook(LineEngine& engine, std::string_view name, const Json& arguments);
std::optional<Json> read_rules_prop(LineEngine& engine, std::string_view name);
