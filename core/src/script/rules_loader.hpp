#pragma once
// Brings a game's rules into the line's machine beside whatever runs there: the
// game's scripts become in-memory modules, rules.js is evaluated under a fresh
// name, and its export is staged with __host.stage. Commit or swap follows.
#include "base/json.hpp"

#include <expected>
#include <string>

struct LineEngine;

struct StageReport {
    bool has_welcome = false;
    Json default_state; // null when the rules have none
};

// `manifest` is game.json as the game list resolved it (its rulesFile names the
// game's folder); `info` is what __host.stage receives.
std::expected<StageReport, std::string> load_rules_module(LineEngine& engine, const Json& manifest, const Json& info);

// The host step that a load's fate was settled by: the staged rules were committed or
// swapped in, dropped, or the running rules were unloaded.
enum class RulesStep { committed, unstaged, unloaded };

// Every load evaluates its modules under names of its own, and the machine keeps each
// module it compiled; after a host step, the modules of every load that neither runs nor
// waits to be committed are given up, so that the memory they held comes back.
void settle_rules_loads(LineEngine& engine, RulesStep step);

// The game folder's name that a rulesFile path points into; empty when there is none.
std::string rules_folder_name(std::string_view rules_file);
