/*
 * Builds the assistant's settings from defaults and stored values and applies patches to them. On
 * first use the stored object loses its outdated parts, is merged over the defaults and has its
 * period list cleaned; the result then lives in the shared assistant state. assist_settings
 * returns a copy of it. A patch is merged into it under the assistant's lock and the whole object
 * is written back under the `assist` key of the desktop settings. The member functions at the end
 * read single values from any JSON without throwing on a missing key or a wrong type.
 */
#include "assist/assist_settings.hpp"

#include "settings/settings.hpp"

#include <array>

namespace {

// The keys here are also the list of accepted periods, since cleaned_periods keeps a key only when
// its label is not empty. An entry with an empty label would therefore be dropped from stored
// settings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> period_labels { {
    { "live", "Buổi live này" },
    { "day", "Hôm nay" },
    { "week", "7 ngày" },
    { "month", "30 ngày" },
    { "all", "Từ trước tới nay" },
} };

// Keys that a page would take for an object's prototype when it merges them.
bool is_prototype_key(std::string_view key)
{
    return key == "__proto__" || key == "constructor" || key == "prototype";
}

Json position(double x, double y, double w)
{
    Json pos = Json::object();
    pos["x"] = x;
    pos["y"] = y;
    pos["w"] = w;
    return pos;
}

Json fan_defaults()
{
    Json fan = Json::object();
    fan["on"] = false;
    fan["mode"] = "board";
    fan["style"] = "gold";
    fan["metric"] = "score";
    fan["top"] = 5;
    fan["title"] = "TOP FAN";
    fan["periods"] = Json::array({ "live" });
    fan["rotateSec"] = 12;
    fan["avatar"] = true;
    fan["score"] = true;
    fan["tickerSpeed"] = "normal";
    // One place for each mode, so `pos` itself has no `x`. drop_outdated_layouts relies on that to
    // recognise the flat older form.
    Json pos = Json::object();
    pos["board"] = position(0.04, 0.16, 0.44);
    Json ticker = Json::object();
    ticker["x"] = 0;
    ticker["y"] = 0.1;
    ticker["w"] = 1;
    pos["ticker"] = ticker;
    pos["row"] = position(0.03, 0.1, 0.94);
    fan["pos"] = pos;
    // None of these keys is `chat`; a stored `chat` marks an older rule set that is discarded
    // whole.
    Json rules = Json::object();
    rules["gift"] = 10;
    rules["comment"] = 2;
    rules["like"] = 0.2;
    rules["follow"] = 20;
    rules["share"] = 10;
    fan["rules"] = rules;
    return fan;
}

Json reader_defaults()
{
    Json reader = Json::object();
    reader["on"] = false;
    reader["engine"] = "google";
    reader["voice"] = "";
    reader["rate"] = 1;
    reader["volume"] = 1;
    Json read = Json::object();
    read["comment"] = true;
    read["gift"] = true;
    read["follow"] = true;
    read["share"] = false;
    read["join"] = false;
    reader["read"] = read;
    reader["skipCommands"] = true;
    // The key is `tpl`, because a stored `template` is the mark by which an older reader object is
    // recognised and removed.
    Json tpl = Json::object();
    tpl["comment"] = "{ten} nói {noidung}";
    tpl["gift"] = "Cảm ơn {ten} đã tặng {so} {qua}";
    tpl["follow"] = "Cảm ơn {ten} đã theo dõi";
    tpl["share"] = "Cảm ơn {ten} đã chia sẻ";
    tpl["join"] = "Chào {ten}";
    reader["tpl"] = tpl;
    reader["minLen"] = 2;
    reader["maxLen"] = 80;
    reader["userGapSec"] = 15;
    reader["maxWaitSec"] = 20;
    reader["giftFrom"] = 1;
    reader["prefix"] = "";
    reader["banned"] = "";
    reader["skipUsers"] = "";
    return reader;
}

bool object_holds(const Json& object, std::string_view key)
{
    return object.is_object() && object.contains(key);
}

// Must run before the merge. Merging key by key would leave old members beside the new ones, for
// example a flat `x` next to `board` inside `pos`. Only the outdated part goes, and the defaults
// then fill its place.
void drop_outdated_layouts(Json& stored)
{
    if (auto fan = stored.find("fan"); fan != stored.end() && fan->is_object()) {
        if (auto pos = fan->find("pos"); pos != fan->end() && object_holds(*pos, "x"))
            fan->erase("pos");
        if (auto rules = fan->find("rules"); rules != fan->end() && object_holds(*rules, "chat"))
            fan->erase("rules");
    }
    if (auto reader = stored.find("reader"); reader != stored.end() && object_holds(*reader, "template"))
        stored.erase("reader");
}

// Turns the older key "today" into "day" and drops unknown keys and items that are not strings.
// The result is never empty: ["today", "year"] becomes ["day"], and ["year"] or a value that is no
// array becomes ["live"].
Json cleaned_periods(const Json& periods)
{
    Json kept = Json::array();
    if (periods.is_array()) {
        for (const auto& item : periods) {
            std::string key = item.is_string() ? item.get<std::string>() : std::string();
            if (key == "today")
                key = "day";
            if (!period_label(key).empty())
                kept.push_back(key);
        }
    }
    if (kept.empty())
        kept.push_back("live");
    return kept;
}

}

std::string period_label(std::string_view period)
{
    for (const auto& [key, label] : period_labels)
        if (key == period)
            return std::string(label);
    return {};
}

Json assist_defaults()
{
    Json settings = Json::object();
    settings["fan"] = fan_defaults();
    settings["reader"] = reader_defaults();
    Json safe = Json::object();
    safe["top"] = 0.13;
    safe["bottom"] = 0.2;
    settings["safe"] = safe;
    return settings;
}

// Lays `over` on a copy of `base`. With base {a: 1, b: {c: 2, d: 3}} and over {b: {c: 5}} the
// result is {a: 1, b: {c: 5, d: 3}}. Arrays and null replace the old value whole; a null does not
// remove the key.
Json merge_json_defaults(const Json& base, const Json& over)
{
    if (!base.is_object() || !over.is_object()) {
        if (!over.is_object())
            return over;
        // An object laid over something that is no object is still merged into an empty one, not
        // returned as it is, so that its own keys pass the prototype check too.
        return merge_json_defaults(Json::object(), over);
    }
    Json result = base;
    for (const auto& [key, value] : over.items()) {
        if (is_prototype_key(key))
            continue;
        auto existing = result.find(key);
        if (value.is_object() && existing != result.end() && existing->is_object())
            *existing = merge_json_defaults(*existing, value);
        else if (value.is_object())
            result[key] = merge_json_defaults(Json::object(), value);
        else
            result[key] = value;
    }
    return result;
}

Json settings_from_stored(const Json& stored_value)
{
    Json merged = assist_defaults();
    if (stored_value.is_object()) {
        // Works on a copy, because the outdated parts are erased from it and the caller's value is
        // const.
        Json stored = stored_value;
        drop_outdated_layouts(stored);
        merged = merge_json_defaults(merged, stored);
    }
    // A `fan` that is no object cannot hold the period list; the defaults stand in.
    if (!merged["fan"].is_object())
        merged["fan"] = fan_defaults();
    Json& fan = merged["fan"];
    // Runs even when nothing was stored, so that a missing or malformed `periods` also ends as a
    // usable list.
    fan["periods"] = cleaned_periods(fan.contains("periods") ? fan["periods"] : Json());
    return merged;
}

Json assist_settings()
{
    return with_assist_state([](AssistState& state) { return state.settings; });
}

std::expected<Json, std::string> assist_settings_set(const Json& patch)
{
    if (!patch.is_object())
        return std::unexpected(std::string("Thay đổi cài đặt không hợp lệ"));
    // Only so that the desktop settings are in memory before the change below; the copy is not needed.
    (void)settings_load();
    // Stored while the state is still locked, so of two patches the later one ends in the file.
    return with_assist_state([&patch](AssistState& state) {
        // The patch is merged over the current settings, not the defaults, so keys it does not
        // name keep their values.
        state.settings = merge_json_defaults(state.settings, patch);
        // A second copy, because the lambda moves it into the desktop settings while the state
        // keeps its own.
        Json stored = state.settings;
        settings_update([&stored](Json& settings) { settings["assist"] = std::move(stored); });
        mark_settings_dirty();
        return state.settings;
    });
}

// The pointer leads into `object` and is valid only while that object lives unchanged. Null means
// a missing key or a value that is no object.
const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string member_text(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a JSON true counts; the number 1 and the string "true" give false.
bool member_is_true(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}
