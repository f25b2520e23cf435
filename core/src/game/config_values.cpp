/*
 * Applies changes to a running game's configuration and builds the answers that describe it. Two
 * objects are kept in step: `cfg` holds the value in force for each key, `stored` only those that
 * differ from their defaults. Coercion and defaults come from the schema functions, so both
 * objects receive checked values.
 */
#include "game/config_values.hpp"

#include "game/config_schema.hpp"

Json apply_config_changes(const Json& schema, Json& cfg, Json& stored, const Json& incoming)
{
    Json changed = Json::array();
    if (!incoming.is_object() || !schema.is_array())
        return changed;
    if (!stored.is_object())
        stored = Json::object();
    // Walking the schema rather than `incoming` ignores unknown keys and fixes the order of the
    // result.
    for (auto const& item : schema) {
        auto key = json_to_text(item.contains("key") ? item["key"] : Json());
        auto found = incoming.find(key);
        if (found == incoming.end())
            continue;
        auto value = check_config_value(item, *found);
        // Must run before `cfg` is overwritten. With default 5 and 8 in force, an incoming "5" is
        // coerced to 5, reported as changed, and removed from `stored`.
        if (!cfg.contains(key) || cfg[key] != value)
            changed.push_back(key);
        cfg[key] = value;
        if (value == config_item_default(item))
            json_swap_remove(stored, key);
        else
            stored[key] = value;
    }
    return changed;
}

std::string stored_config_text(const Json& stored)
{
    return json_dump(stored, 2);
}

Json config_answer(std::string_view game_id, const Json& schema, const Json& cfg, const Json& stored)
{
    Json answer = Json::object();
    answer["game"] = std::string(game_id);
    answer["schema"] = schema;
    answer["values"] = cfg;
    Json keys = Json::array();
    if (stored.is_object())
        for (auto const& [key, value] : stored.items())
            keys.push_back(key);
    answer["changed"] = std::move(keys);
    return answer;
}

// Has the same four members as config_answer, so a reader needs no separate form; a null `game`
// marks the difference.
Json empty_config_answer()
{
    Json answer = Json::object();
    answer["game"] = nullptr;
    answer["schema"] = Json::array();
    answer["values"] = Json::object();
    answer["changed"] = Json::array();
    return answer;
}

// The result has the shape that apply_config_changes takes as `incoming`.
Json config_reset_values(const Json& schema, std::string_view group)
{
    Json values = Json::object();
    if (!schema.is_array())
        return values;
    for (auto const& item : schema) {
        if (!group.empty() && json_to_text(item.contains("group") ? item["group"] : Json()) != group)
            continue;
        values[json_to_text(item.contains("key") ? item["key"] : Json())] = config_item_default(item);
    }
    return values;
}

void json_swap_remove(Json& object, const std::string& key)
{
    if (!object.is_object() || !object.contains(key))
        return;
    Json rebuilt = Json::object();
    // `contains` above ensures there is a last member to step back to.
    auto last = std::prev(object.end());
    for (auto it = object.begin(); it != object.end(); ++it) {
        // By now the last member has either moved into the gap or is the one being removed, so it
        // is not copied. Removing b from {a, b, c, d} gives {a, d, c}; removing d gives {a, b, c}.
        if (it == last)
            break;
        if (it.key() == key)
            rebuilt[last.key()] = std::move(last.value());
        else
            rebuilt[it.key()] = std::move(it.value());
    }
    object = std::move(rebuilt);
}
