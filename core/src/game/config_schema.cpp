/*
 * Turns a game's manifest into a flat array of configuration items and coerces values to fit them.
 * build_game_config_schema passes the manifest's own items and then the built-in ones through
 * read_config_item, which normalises each and drops a key already in the array, so the earlier
 * source wins. check_config_value later reads one such item to coerce a value, and
 * apply_config_defaults does that for a whole stored object. Nothing is kept between calls; the
 * schema array handed along is what grows.
 */
#include "game/config_schema.hpp"

#include "base/text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Used twice: written into a number item that gives no max, and assumed again by
// check_config_value when an item has no numeric max.
constexpr double default_max = 1e9;
constexpr std::size_t longest_text_value = 500;
constexpr std::string_view voice_prefix = "voice.";

bool ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The first character must be an ASCII letter, the rest letters, digits, `_`, and `.` where `dots`
// allows it. Since only ASCII passes, `longest` in bytes is also a length in characters.
bool usable_name(std::string_view name, std::size_t longest, bool dots)
{
    if (name.empty() || name.size() > longest || !ascii_letter(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || (dots && c == '.'); });
}

// The pointer reaches into `object`, so it holds only while that object lives unchanged. A
// non-object gives nullptr like a missing key, which spares callers a type test; a member that is
// present but null still gives a pointer.
const Json* schema_member(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A text schema_member that is present and gives a non-empty text, else nothing.
std::optional<std::string> filled_text(const Json& source, const char* key)
{
    auto* value = schema_member(source, key);
    if (!value)
        return std::nullopt;
    auto text = config_value_text(*value);
    if (text.empty())
        return std::nullopt;
    return text;
}

// A string default counts as true whenever it is not empty, so "0" is true here, while
// check_config_value reads an incoming "0" as false.
bool truthy_default(const Json& raw)
{
    if (raw.is_string())
        return !raw.get_ref<const std::string&>().empty();
    return json_truthy(raw);
}

// Written in the form a manifest item has, since the result still goes through read_config_item:
// that adds the step of 1 and turns a null `fallback` into the min, 0.
Json builtin_number(const char* key, const char* label, const Json& fallback, double max, const char* unit, const char* note)
{
    Json item = Json::object();
    item["key"] = key;
    item["type"] = "number";
    item["label"] = label;
    item["group"] = "Giọng đọc";
    item["default"] = fallback;
    item["min"] = 0;
    item["max"] = max;
    if (*unit)
        item["unit"] = unit;
    if (*note)
        item["note"] = note;
    return item;
}

Json builtin_bool(const std::string& key, const std::string& label, const std::string& group, bool fallback)
{
    Json item = Json::object();
    item["key"] = key;
    item["type"] = "bool";
    item["label"] = label;
    item["group"] = group;
    item["default"] = fallback;
    return item;
}

// Gives a copy, null when the key is missing, so the result stays valid whatever happens to
// `voice`.
Json voice_value(const Json& voice, const char* key)
{
    auto* value = schema_member(voice, key);
    return value ? *value : Json();
}

} // namespace

std::string config_value_text(const Json& value)
{
    if (value.is_null())
        return "";
    if (value.is_string())
        return value.get<std::string>();
    return json_dump(value);
}

std::optional<double> config_value_number(const Json& value)
{
    double number;
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: number = json_to_f64(value); break;
    case Json::value_t::string:
        // Blank text is no number here, so a blank default falls back to the item's min.
        // check_config_value handles blank input itself before calling this.
        if (trim_unicode_space(value.get_ref<const std::string&>()).empty())
            return std::nullopt;
        number = json_to_f64(value);
        break;
    default: return std::nullopt;
    }
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

Json json_number_from_f64(double value)
{
    // Below 9e15, which is under 2^53, a double holds whole numbers exactly and the cast cannot
    // overflow: 90.0 becomes 90 and 2.5 stays a float. NaN fails this comparison and the finite
    // test below, ending as null.
    if (std::fabs(value) < 9e15 && std::trunc(value) == value)
        return static_cast<std::int64_t>(value); // -0 becomes 0 here
    if (std::isfinite(value))
        return value;
    return nullptr;
}

// Brings three forms to {value, label}, both as text: ["a", "Apple"], {"value": "a", "label":
// "Apple"}, or a bare value. Where no label is given the value serves as one, so a bare 3 becomes
// "3" for both. An empty array or an object without a value still yields an option, with empty
// text.
Json read_config_options(const Json& options)
{
    Json out = Json::array();
    if (!options.is_array())
        return out;
    for (auto const& element : options) {
        Json option = Json::object();
        if (element.is_array()) {
            auto value = element.empty() ? std::string() : config_value_text(element[0]);
            option["value"] = value;
            option["label"] = element.size() > 1 ? config_value_text(element[1]) : value;
        } else if (element.is_object()) {
            auto* value = schema_member(element, "value");
            auto text = value ? config_value_text(*value) : std::string();
            auto* label = schema_member(element, "label");
            option["value"] = text;
            option["label"] = label ? config_value_text(*label) : text;
        } else {
            option["value"] = config_value_text(element);
            option["label"] = config_value_text(element);
        }
        out.push_back(std::move(option));
    }
    return out;
}

void read_config_item(const Json& source, Json& schema)
{
    // A key that is missing or fails usable_name ends the call with `schema` untouched. The key is
    // taken as text before the test, and dots are allowed because the built-in voice items use
    // them.
    auto* key_value = schema_member(source, "key");
    if (!key_value)
        return;
    auto key = config_value_text(*key_value);
    if (!usable_name(key, 60, true))
        return;
    auto* raw_found = schema_member(source, "default");
    Json raw = raw_found ? *raw_found : Json();

    std::string type;
    if (auto* given = schema_member(source, "type"); given && given->is_string()) {
        auto const& text = given->get_ref<const std::string&>();
        if (text == "bool" || text == "text" || text == "number" || text == "select")
            type = text;
    }
    // An absent or unknown type is inferred from the default: true gives bool, 5 gives number, and
    // a string, null or missing default gives text. A select is never inferred; it must be named.
    if (type.empty())
        type = raw.is_boolean() ? "bool" : raw.is_number() ? "number" : "text";

    Json item = Json::object();
    item["key"] = key;
    item["label"] = filled_text(source, "label").value_or(key);
    item["type"] = type;
    item["group"] = filled_text(source, "group").value_or("Luật chơi");
    // Null and the empty string leave the member out altogether, so an item has a note or unit
    // only when there is text for it.
    for (auto const* extra : { "note", "unit" }) {
        auto* value = schema_member(source, extra);
        if (value && !value->is_null() && !(value->is_string() && value->get_ref<const std::string&>().empty()))
            item[extra] = config_value_text(*value);
    }

    if (type == "bool") {
        item["default"] = truthy_default(raw);
    } else if (type == "number") {
        auto read = [&](const char* name) { auto* v = schema_member(source, name); return v ? config_value_number(*v) : std::nullopt; };
        double min = read("min").value_or(0);
        double max = read("max").value_or(default_max);
        auto step_read = read("step");
        // A step of zero, a negative one or one that is no number becomes 1.
        double step = step_read && *step_read > 0 ? *step_read : 1;
        item["min"] = json_number_from_f64(min);
        item["max"] = json_number_from_f64(max);
        item["step"] = json_number_from_f64(step);
        std::optional<double> fallback;
        // Null must be kept from config_value_number, which reads it as 0: an item with min 5 and
        // no default would otherwise start at 0 instead of 5.
        if (!raw.is_null())
            fallback = config_value_number(raw);
        item["default"] = json_number_from_f64(fallback.value_or(min));
    } else if (type == "select") {
        auto* given = schema_member(source, "options");
        Json options = given && given->is_array() ? read_config_options(*given) : Json::array();
        // Options are matched by text, so a default of 2 finds the option "2". With no match the
        // first option is chosen, and with no options the default is "". This has to be settled
        // before `options` is moved into the item.
        auto wanted = config_value_text(raw);
        std::string chosen = options.empty() ? std::string() : options[0]["value"].get<std::string>();
        for (auto const& option : options)
            if (option["value"].get_ref<const std::string&>() == wanted) {
                chosen = wanted;
                break;
            }
        item["options"] = std::move(options);
        item["default"] = chosen;
    } else {
        item["default"] = config_value_text(raw);
    }

    // The first item with a key stays and later ones are dropped, which lets a game's own
    // `showGifts` item replace the built-in one.
    for (auto const& present : schema)
        if (present["key"] == item["key"])
            return;
    schema.push_back(std::move(item));
}

Json default_voice_settings()
{
    Json voice = Json::object();
    voice["commentEverySec"] = 90;
    voice["gapSec"] = 5;
    voice["crowdOnlyGifts"] = 100;
    voice["welcome"] = true;
    voice["welcomeGapSec"] = 12;
    return voice;
}

Json build_game_config_schema(const Json& manifest, bool has_welcome)
{
    Json schema = Json::array();
    if (auto* config = schema_member(manifest, "config"); config && config->is_array())
        for (auto const& source : *config) {
            // Voice items come only from the built-in part below, so a manifest item whose key
            // starts with "voice." is passed over. `contains` has to come first, because indexing
            // a const object by a missing key is undefined.
            if (source.is_object() && source.contains("key") && config_value_text(source["key"]).starts_with(voice_prefix))
                continue;
            read_config_item(source, schema);
        }
    if (auto* board = schema_member(manifest, "giftBoard"); board && !trim_unicode_space(config_value_text(*board)).empty())
        read_config_item(builtin_bool("showGifts", "Hiện bảng quà", "Màn hình", true), schema);

    // The game's `voice` object is merged into these defaults, so it can set just the values it
    // wants to differ.
    Json voice = default_voice_settings();
    if (auto* own = schema_member(manifest, "voice"); own && own->is_object())
        merge_json_object(voice, *own);

    read_config_item(builtin_number("voice.commentEverySec", "Người chưa tặng quà: đọc lại sau", voice_value(voice, "commentEverySec"), 3600, "giây", "0 = lần nào cũng đọc"), schema);
    read_config_item(builtin_number("voice.gapSec", "Hai câu đọc cách nhau ít nhất", voice_value(voice, "gapSec"), 600, "giây", ""), schema);
    read_config_item(builtin_number("voice.crowdOnlyGifts", "Live đông từ ngần này người xem: chỉ đọc quà", voice_value(voice, "crowdOnlyGifts"), 100000, "người", "0 = không giới hạn"), schema);
    // Without a welcome neither item is in the schema, and apply_config_defaults then leaves out
    // any stored values for them.
    if (has_welcome) {
        // Only a literal false turns the greeting off; any other value leaves it on.
        auto welcome = voice_value(voice, "welcome");
        read_config_item(builtin_bool("voice.welcome", "Đọc câu chào người mới vào", "Giọng đọc", !(welcome.is_boolean() && !welcome.get<bool>())), schema);
        read_config_item(builtin_number("voice.welcomeGapSec", "Hai câu chào cách nhau ít nhất", voice_value(voice, "welcomeGapSec"), 3600, "giây", ""), schema);
    }

    if (auto* types = schema_member(voice, "types"); types && types->is_object())
        for (auto const& [name, entry] : types->items()) {
            // With at most 41 characters after the 11 of "voice.read.", the key reaches 52, within
            // the 60 that read_config_item accepts.
            if (!usable_name(name, 41, false))
                continue;
            std::string label = name;
            // An entry is either an object with an optional `label` or the label itself; {"gift":
            // "Quà"} gives the key voice.read.gift labelled "Đọc: Quà". An empty label keeps the
            // name.
            if (entry.is_object()) {
                if (auto text = filled_text(entry, "label"))
                    label = *text;
            } else if (auto text = config_value_text(entry); !text.empty()) {
                label = text;
            }
            // Reading is on unless the entry is an object whose `default` is a literal false.
            bool on = !(entry.is_object() && entry.contains("default") && entry["default"].is_boolean() && !entry["default"].get<bool>());
            read_config_item(builtin_bool("voice.read." + name, "Đọc: " + label, "Giọng đọc", on), schema);
        }
    return schema;
}

Json config_item_default(const Json& item)
{
    auto* value = schema_member(item, "default");
    return value ? *value : Json();
}

// Always gives a value of the item's type or its default, never an error for a bad `value`. `item`
// itself must be an object, since `value()` throws on anything else.
Json check_config_value(const Json& item, const Json& value)
{
    auto type = json_to_text(item.value("type", Json()));
    if (type == "bool") {
        // Just true, "true", "1" and the integer 1 switch it on; "yes", 2 or null give false, not
        // the item's default.
        bool on = (value.is_boolean() && value.get<bool>())
            || (value.is_string() && (value.get_ref<const std::string&>() == "true" || value.get_ref<const std::string&>() == "1"))
            || (value.is_number_integer() && value.get<std::int64_t>() == 1)
            || (value.is_number_unsigned() && value.get<std::uint64_t>() == 1);
        return on;
    }
    if (type == "number") {
        std::optional<double> number;
        // Blank text means 0 and is then clamped, while an unreadable value takes the default.
        // With min 5 and default 10, "" gives 5 and an array gives 10.
        if (value.is_string() && trim_unicode_space(value.get_ref<const std::string&>()).empty())
            number = 0;
        else
            number = config_value_number(value);
        if (!number)
            return config_item_default(item);
        auto* min = schema_member(item, "min");
        auto* max = schema_member(item, "max");
        double low = min && min->is_number() ? min->get<double>() : 0;
        double high = max && max->is_number() ? max->get<double>() : default_max;
        double n = *number;
        if (n < low)
            n = low;
        // Tested after the lower bound, so the max wins if the two bounds cross.
        if (n > high)
            n = high;
        return json_number_from_f64(n);
    }
    if (type == "select") {
        auto text = config_value_text(value);
        // Compared as text, so a stored number 2 still selects the option "2" and comes back as a
        // string.
        if (auto* options = schema_member(item, "options"); options && options->is_array())
            for (auto const& option : *options)
                if (option.is_object() && option.contains("value") && option["value"].is_string() && option["value"].get_ref<const std::string&>() == text)
                    return text;
        return config_item_default(item);
    }
    return first_characters(config_value_text(value), longest_text_value);
}

// The schema decides the result: each of its keys gets a value, and stored keys it does not know
// are left out. Stored values are coerced again here, so one saved under a wider range is brought
// within the present one: 500 under a max of 100 becomes 100.
Json apply_config_defaults(const Json& schema, const Json& stored)
{
    Json values = Json::object();
    if (!schema.is_array())
        return values;
    for (auto const& item : schema) {
        auto key = json_to_text(item.value("key", Json()));
        if (stored.is_object() && stored.contains(key))
            values[key] = check_config_value(item, stored[key]);
        else
            values[key] = config_item_default(item);
    }
    return values;
}
