#pragma once
// A game's configuration schema, built from the `config` list of its game.json plus
// the built-in items, and the rules by which values are coerced to their items.
#include "base/json.hpp"

#include <optional>
#include <string>

// Null gives "", a string itself, anything else its compact JSON text.
std::string config_value_text(const Json& value);
// A finite number, or nothing (null and false 0, true 1, strings read whole).
std::optional<double> config_value_number(const Json& value);
// Integer when whole and below 9e15 in magnitude, float when finite, else null.
Json json_number_from_f64(double value);

Json read_config_options(const Json& options);
// Appends one normalised item to `schema` (an array) unless the source is unusable or its key taken.
void read_config_item(const Json& source, Json& schema);
Json build_game_config_schema(const Json& manifest, bool has_welcome);
Json check_config_value(const Json& item, const Json& value);
Json apply_config_defaults(const Json& schema, const Json& stored);
Json default_voice_settings();

// The item's `default`, null when it has none.
Json config_item_default(const Json& item);
