/*
 * Exercises the settings a game declares in its manifest. The manifest becomes a schema, a list of
 * normalised items; values are coerced to fit their item; changes are then applied to the values
 * in use and to a stored object that holds what differs from the defaults. Within a test the
 * stored object carries over from call to call, so the order of the calls matters.
 */
#include "game/config_schema.hpp"
#include "game/config_values.hpp"

#include <gtest/gtest.h>

namespace {

// Malformed text throws, so a typo in a test's JSON fails that test instead of passing as null.
Json j(const char* text)
{
    return Json::parse(text);
}

Json schema_of(const char* manifest, bool welcome = false)
{
    return build_game_config_schema(j(manifest), welcome);
}

std::vector<std::string> keys_of(const Json& schema)
{
    std::vector<std::string> keys;
    for (auto const& item : schema)
        keys.push_back(item["key"].get<std::string>());
    return keys;
}

// The pointer leads into the schema passed in, so that schema must be a named object that outlives
// it. An absent key gives null, which the tests use to check that an item was left out.
const Json* item_of(const Json& schema, const std::string& key)
{
    for (auto const& item : schema)
        if (item["key"] == key)
            return &item;
    return nullptr;
}

} // namespace

TEST(ConfigSchema, KeysAndBuiltIns)
{
    // Keys are dropped when they start with the voice prefix, start with a digit, hold a dash, are
    // empty or run past 60 characters. The value true is turned into text and accepted. Entries
    // that aren't objects or have no key are skipped, and the built-in voice items follow the
    // game's own.
    auto schema = schema_of(R"({"config": [
        {"key": "voice.speed"}, {"key": "2fast"}, {"key": "a-b"}, {"key": ""}, {"key": "a.b_c", "label": "A", "default": 1},
        {"key": true}, {"key": "a.b_c", "default": 9}, 5, {"label": "no key"},
        {"key": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"key": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"}]})");
    EXPECT_EQ(keys_of(schema), (std::vector<std::string> { "a.b_c", "true", std::string(60, 'a'), "voice.commentEverySec", "voice.gapSec", "voice.crowdOnlyGifts" }));
    // The first a.b_c wins, so its default stays 1 and not 9. Its type comes from that default,
    // since none is given.
    EXPECT_EQ(item_of(schema, "a.b_c")->dump(), R"({"key":"a.b_c","label":"A","type":"number","group":"Luật chơi","min":0,"max":1000000000,"step":1,"default":1})");
    EXPECT_EQ(item_of(schema, "voice.commentEverySec")->dump(),
        R"({"key":"voice.commentEverySec","label":"Người chưa tặng quà: đọc lại sau","type":"number","group":"Giọng đọc","note":"0 = lần nào cũng đọc","unit":"giây","min":0,"max":3600,"step":1,"default":90})");

    // The manifest's voice values replace the built-in defaults: the gap is 8 here instead of 5.
    auto welcome = schema_of(R"({"voice": {"welcome": false, "gapSec": 8}})", true);
    EXPECT_EQ(keys_of(welcome), (std::vector<std::string> { "voice.commentEverySec", "voice.gapSec", "voice.crowdOnlyGifts", "voice.welcome", "voice.welcomeGapSec" }));
    EXPECT_EQ((*item_of(welcome, "voice.welcome"))["default"], false);
    EXPECT_EQ((*item_of(welcome, "voice.gapSec"))["default"], 8);
}

TEST(ConfigSchema, GiftBoardAndVoiceTypes)
{
    struct Case {
        const char* board;
        bool shown;
    };
    // Null and blank text mean there is no gift board. false is neither, so it still brings in the
    // switch.
    const Case cases[] = { { R"("")", false }, { "null", false }, { R"("  ")", false }, { "false", true }, { R"("#gifts")", true } };
    for (auto const& c : cases) {
        // The joined string is a temporary that lives until the end of this statement, long enough
        // to be parsed.
        auto schema = schema_of((std::string(R"({"giftBoard": )") + c.board + "}").c_str());
        EXPECT_EQ(item_of(schema, "showGifts") != nullptr, c.shown) << c.board;
    }
    // A game that declares showGifts itself keeps its own item, and the built-in one isn't laid
    // over it.
    auto own = schema_of(R"({"giftBoard": "#g", "config": [{"key": "showGifts", "type": "text", "default": "x"}]})");
    EXPECT_EQ((*item_of(own, "showGifts"))["type"], "text");

    // A type may be an object or just its label. Without a label its name is used, and reading is
    // on unless the default says otherwise. The name with a dash is dropped, as it would be for a
    // config key.
    auto typed = schema_of(R"({"voice": {"types": {"gift": {"label": "Quà"}, "chat": "Bình luận", "like": {"default": false}, "bad-name": true}}})");
    EXPECT_EQ((*item_of(typed, "voice.read.gift"))["label"], "Đọc: Quà");
    EXPECT_EQ((*item_of(typed, "voice.read.gift"))["default"], true);
    EXPECT_EQ((*item_of(typed, "voice.read.chat"))["label"], "Đọc: Bình luận");
    EXPECT_EQ((*item_of(typed, "voice.read.like"))["label"], "Đọc: like");
    EXPECT_EQ((*item_of(typed, "voice.read.like"))["default"], false);
    EXPECT_EQ(item_of(typed, "voice.read.bad-name"), nullptr);
    EXPECT_EQ((*item_of(typed, "voice.read.gift"))["group"], "Giọng đọc");
}

TEST(ConfigSchema, ItemNormalisation)
{
    // source is an item as a manifest writes it, and item is its full normalised text, key order
    // included.
    struct Case {
        const char* source;
        const char* item;
    };
    // Without a type, a number as default makes a number item, while text or nothing makes a text
    // item. The text "10" works as a minimum, a negative step becomes 1, and a null default ends
    // at the minimum. A given default isn't raised to the minimum: 2 stays 2 under a minimum of
    // 10.
    const Case cases[] = {
        { R"({"key": "b", "type": "boolean", "default": true})", R"({"key":"b","label":"b","type":"bool","group":"Luật chơi","default":true})" },
        { R"({"key": "t", "default": 5})", R"({"key":"t","label":"t","type":"number","group":"Luật chơi","min":0,"max":1000000000,"step":1,"default":5})" },
        { R"({"key": "t", "default": "5"})", R"({"key":"t","label":"t","type":"text","group":"Luật chơi","default":"5"})" },
        { R"({"key": "t"})", R"({"key":"t","label":"t","type":"text","group":"Luật chơi","default":""})" },
        { R"({"key": "n", "type": "number", "min": "10", "step": -1, "default": null})", R"({"key":"n","label":"n","type":"number","group":"Luật chơi","min":10,"max":1000000000,"step":1,"default":10})" },
        { R"({"key": "n", "type": "number", "min": "10", "default": 2.0})", R"({"key":"n","label":"n","type":"number","group":"Luật chơi","min":10,"max":1000000000,"step":1,"default":2})" },
        { R"({"key": "s", "type": "select", "options": ["a", ["b", "B"], {"value": 3, "label": "Ba"}, ["c"]], "default": 3})",
            R"({"key":"s","label":"s","type":"select","group":"Luật chơi","options":[{"value":"a","label":"a"},{"value":"b","label":"B"},{"value":"3","label":"Ba"},{"value":"c","label":"c"}],"default":"3"})" },
        { R"({"key": "s", "type": "select", "options": ["a", "b"], "default": "z"})", R"({"key":"s","label":"s","type":"select","group":"Luật chơi","options":[{"value":"a","label":"a"},{"value":"b","label":"b"}],"default":"a"})" },
        { R"({"key": "s", "type": "select"})", R"({"key":"s","label":"s","type":"select","group":"Luật chơi","options":[],"default":""})" },
        { R"({"key": "x", "type": "bool", "default": " ", "note": "", "unit": null, "label": "", "group": 7})", R"({"key":"x","label":"x","type":"bool","group":"7","default":true})" },
        { R"({"key": "x", "type": "text", "note": 5, "unit": "đ"})", R"({"key":"x","label":"x","type":"text","group":"Luật chơi","note":"5","unit":"đ","default":""})" },
    };
    // Select options may be text, pairs or objects, and their values become text, so a default of
    // 3 matches "3". An unknown default gives way to the first option, or to empty text when there
    // are none. Empty notes and null units are left out, and an empty label falls back to the key.
    for (auto const& c : cases) {
        // A new array per case, because several cases share a key and a repeated key might not be
        // added.
        Json schema = Json::array();
        read_config_item(j(c.source), schema);
        ASSERT_EQ(schema.size(), 1u) << c.source;
        EXPECT_EQ(schema[0].dump(), c.item) << c.source;
    }
}

TEST(ConfigSchema, Coercion)
{
    // The default 4 differs from both ends of the range, so a result shows whether a value was
    // clamped, to 0 or 5, or replaced by the default.
    Json number = j(R"({"key":"n","type":"number","min":0,"max":5,"step":1,"default":4})");
    Json boolean = j(R"({"key":"b","type":"bool","default":false})");
    Json select = j(R"({"key":"s","type":"select","options":[{"value":"3","label":"x"}],"default":"3"})");
    Json empty_select = j(R"({"key":"s","type":"select","options":[],"default":""})");
    Json text = j(R"({"key":"t","type":"text","default":""})");
    struct Case {
        const Json* item;
        const char* value;
        const char* expected;
    };
    // For numbers, blank text and null give 0, while unreadable text, arrays and "inf" give the
    // default. 2.5 passes although the step is 1. For bools only true, the integer 1 and the exact
    // texts "1" and "true" count as true, so 1.0 and "True" do not.
    const Case cases[] = {
        { &number, R"("  ")", "0" }, { &number, R"("abc")", "4" }, { &number, "7.5", "5" }, { &number, R"("3.0")", "3" },
        { &number, "true", "1" }, { &number, "null", "0" }, { &number, "[1]", "4" }, { &number, "-2", "0" }, { &number, "2.5", "2.5" },
        { &number, R"("inf")", "4" },
        { &boolean, R"("1")", "true" }, { &boolean, "1", "true" }, { &boolean, "1.0", "false" }, { &boolean, R"("yes")", "false" },
        { &boolean, R"("True")", "false" }, { &boolean, "2", "false" }, { &boolean, R"("true")", "true" },
        { &select, "3", R"("3")" }, { &select, R"("4")", R"("3")" }, { &empty_select, R"("a")", R"("")" },
        { &text, "5", R"("5")" }, { &text, "null", R"("")" }, { &text, "false", R"("false")" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(check_config_value(*c.item, j(c.value)).dump(), c.expected) << c.value;

    // 600 letters of three bytes are cut to 500 characters, which is 1500 bytes. A limit counted
    // in bytes would fail here.
    std::string long_text;
    for (int i = 0; i < 600; ++i)
        long_text += "ệ";
    auto cut = check_config_value(text, Json(long_text)).get<std::string>();
    EXPECT_EQ(cut.size(), 500u * 3);
}

TEST(ConfigSchema, NumberForms)
{
    // Whole numbers below 9e15 are written as integers, and from there on they stay floating
    // point. NaN has no JSON form and becomes null, and negative zero loses its sign.
    EXPECT_EQ(json_number_from_f64(9e15 - 1).dump(), "8999999999999999");
    EXPECT_TRUE(json_number_from_f64(9e15).is_number_float());
    EXPECT_TRUE(json_number_from_f64(2.5).is_number_float());
    EXPECT_TRUE(json_number_from_f64(std::nan("")).is_null());
    EXPECT_EQ(json_number_from_f64(-0.0).dump(), "0");
    EXPECT_EQ(json_number_from_f64(-3).dump(), "-3");
    EXPECT_EQ(config_value_text(j("0")), "0");
    EXPECT_EQ(config_value_text(j("false")), "false");
    EXPECT_EQ(config_value_text(j(R"([1, {"a": 2}])")), R"([1,{"a":2}])");
    // The value is too large for a double, so there is no number at all instead of infinity.
    EXPECT_FALSE(config_value_number(j(R"("1e999")")));
    // Blanks around the number and a leading plus are accepted, as are a missing digit before or
    // after the point below.
    EXPECT_EQ(*config_value_number(j(R"(" +5 ")")), 5);
    EXPECT_EQ(*config_value_number(j(R"(".5")")), 0.5);
    EXPECT_EQ(*config_value_number(j(R"("5.")")), 5);
}

TEST(ConfigValues, DefaultsAndUpdates)
{
    auto schema = schema_of(R"({"config": [{"key": "rounds", "default": 3}, {"key": "title", "default": "A"}, {"key": "fast", "default": false}]})");
    // Values come out limited to the schema: old is unknown and disappears, while rounds keeps its
    // given 5.
    auto values = apply_config_defaults(schema, j(R"({"rounds": 5, "old": 1})"));
    EXPECT_FALSE(values.contains("old"));
    EXPECT_EQ(values["rounds"], 5);
    // Null instead of an object means no values were given, so the default 3 is used.
    EXPECT_EQ(apply_config_defaults(schema, Json())["rounds"], 3);

    Json cfg = apply_config_defaults(schema, Json::object());
    // old isn't in the schema. It stays in the stored object through the whole test, so storing
    // changes must leave unknown keys alone.
    Json stored = j(R"({"old": 1})");
    // Changed keys are listed in schema order, not in the order they were sent. The texts are
    // coerced to a number and a bool, and the unknown nope is ignored.
    auto changed = apply_config_changes(schema, cfg, stored, j(R"({"fast": "true", "rounds": "7", "nope": 1})"));
    EXPECT_EQ(changed, j(R"(["rounds", "fast"])"));
    EXPECT_EQ(stored.dump(), R"({"old":1,"rounds":7,"fast":true})");
    EXPECT_EQ(stored_config_text(stored), "{\n  \"old\": 1,\n  \"rounds\": 7,\n  \"fast\": true\n}");
    // Sending the value already in use is not a change.
    EXPECT_EQ(apply_config_changes(schema, cfg, stored, j(R"({"rounds": 7})")), Json::array());
    // Back to its default: the key leaves, the last key takes its place.
    EXPECT_EQ(apply_config_changes(schema, cfg, stored, j(R"({"old": 2, "rounds": 3})")), j(R"(["rounds"])"));
    EXPECT_EQ(stored.dump(), R"({"old":1,"fast":true})");
    EXPECT_EQ(apply_config_changes(schema, cfg, stored, j("5")), Json::array());
    EXPECT_EQ(stored_config_text(Json::object()), "{}");

    auto answer = config_answer("g", schema, cfg, stored);
    // The answer counts stored keys as changed, including old, which the schema doesn't know.
    EXPECT_EQ(answer["changed"], j(R"(["old", "fast"])"));
    // Gives the defaults of one group. An empty group name means the whole schema, and an unknown
    // one gives an empty object.
    EXPECT_EQ(config_reset_values(schema, "Giọng đọc").dump(), R"({"voice.commentEverySec":90,"voice.gapSec":5,"voice.crowdOnlyGifts":100})");
    EXPECT_EQ(config_reset_values(schema, "").size(), schema.size());
    EXPECT_EQ(config_reset_values(schema, "none"), Json::object());
    EXPECT_EQ(empty_config_answer().dump(), R"({"game":null,"schema":[],"values":{},"changed":[]})");
}

TEST(ConfigValues, SwapRemove)
{
    Json object = j(R"({"a":1,"b":2,"c":3,"d":4})");
    // The last key fills the gap, so d moves to where b was and the rest keep their places.
    json_swap_remove(object, "b");
    EXPECT_EQ(object.dump(), R"({"a":1,"d":4,"c":3})");
    // c is now the last key itself, so it goes without anything moving.
    json_swap_remove(object, "c");
    EXPECT_EQ(object.dump(), R"({"a":1,"d":4})");
    // Removing a key that isn't there leaves the object as it was.
    json_swap_remove(object, "zz");
    EXPECT_EQ(object.dump(), R"({"a":1,"d":4})");
}
