#pragma once
// Calls into the running game's rules: hooks and properties of its rules object.
#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

struct LineEngine;

// Stand-ins among a hook's arguments that the script host replaces by the game's live objects.
inline const std::string rules_cfg_marker = std::string(1, '\0') + "cfg";
inline const std::string rules_state_marker = std::string(1, '\0') + "state";

// __host.call(name, args as JSON). None for no game, a hook a prepared game must not
// get, a missing hook, or any failure; JSON null for a hook that returned nothing.
std::optional<Json> call_rules_hook(LineEngine& engine, std::string_view name, const Json& arguments);
std::optional<Json> read_rules_prop(LineEngine& engine, std::string_view name);
