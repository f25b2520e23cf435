#pragma once
// The values of a running game's configuration: the coercion of a change into
// `cfg` and `storedCfg`, the form of config.json, and the configuration answer.
#include "base/json.hpp"

#include <string>
#include <string_view>

// Applies every schema key that `incoming` (normally an object) holds: coerces it,
// sets it in `cfg`, and keeps in `stored` only the values that differ from their
// defaults. Gives the keys whose value in force changed, in schema order.
Json apply_config_changes(const Json& schema, Json& cfg, Json& stored, const Json& incoming);

// config.json: two-space indent, no final line break.
std::string stored_config_text(const Json& stored);

// {game, schema, values, changed}; `changed` lists the keys of `stored`.
Json config_answer(std::string_view game_id, const Json& schema, const Json& cfg, const Json& stored);
// What core.getConfig answers without a game.
Json empty_config_answer();

// key -> default of every item of `group` (of every item when it is empty).
Json config_reset_values(const Json& schema, std::string_view group);

// Removes `key`; the last key takes its place, as the order of config.json expects.
void json_swap_remove(Json& object, const std::string& key);
