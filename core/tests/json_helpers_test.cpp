/*
 * Pins what the shared JSON helpers do when they turn values into text, numbers or truth, merge
 * and grow objects, parse text, read files and write values out. Inputs given as JSON text pass
 * through one small parsing helper, and results are mostly compared as dumped text, which checks
 * the order of members along with their values. The tables stream a row's input or expected text
 * into the failure message, so a failing row names itself. Tests that need files work in a
 * temporary folder made before each test and removed after it.
 */
#include "base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Text that does not parse is recorded as a failure but does not end the test: a null value is
// returned, so the caller never reads an empty result.
Json parsed(std::string_view text)
{
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

} // namespace

TEST(JsonToText, NumberKindsAndTexts)
{
    struct Case {
        const char* json;
        const char* text;
    };
    // A bare zero, false or null gives empty text, yet inside an array 0 and 0.0 are written out.
    // A float keeps its point, so 3.0 is not shortened to 3, and 0.000001 is already in exponent
    // form while 0.00001 is not.
    const Case cases[] = {
        { "null", "" }, { "false", "" }, { "true", "true" }, { "0", "" }, { "0.0", "" }, { "-0.0", "" },
        { "-7", "-7" }, { "3", "3" }, { "3.0", "3.0" }, { "2.5", "2.5" }, { "0.001", "0.001" },
        { "123456.75", "123456.75" }, { "1e16", "1e16" }, { "0.00001", "0.00001" }, { "0.000001", "1e-6" },
        { "0.0000015", "1.5e-6" }, { "-2.5e20", "-2.5e20" }, { "[]", "[]" }, { "\"   \"", "   " },
        { R"({"b":1,"a":[true,null]})", R"({"b":1,"a":[true,null]})" },
        { R"({"z": [0, 0.0, 1.0], "s": "a\"\\\n\u0001é"})", R"({"z":[0,0.0,1.0],"s":"a\"\\\n\u0001é"})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json_to_text(parsed(c.json)), c.text) << c.json;
}

TEST(JsonToF64, StringsAndKinds)
{
    struct Case {
        Json value;
        double expected; // NaN means NaN
    };
    // Text must be a number as a whole once blanks around it are dropped: "12px" and "1e" give
    // NaN, not the number they start with, while blank text gives 0. An array gives NaN even when
    // it holds a single number.
    const Case cases[] = {
        { " 42 ", 42 }, { "", 0 }, { "   ", 0 }, { "abc", NAN }, { "12px", NAN }, { "0x10", NAN }, { "1,5", NAN },
        { "1e3", 1000 }, { ".5", 0.5 }, { "5.", 5 }, { "+2", 2 }, { "-inf", -INFINITY }, { "Infinity", INFINITY },
        { "NaN", NAN }, { "1e", NAN }, { Json::array({ 1 }), NAN }, { Json::object(), NAN }, { true, 1 }, { nullptr, 0 },
        { Json(-3), -3 }, { Json(2.25), 2.25 },
    };
    for (auto const& c : cases) {
        double got = json_to_f64(c.value);
        // NaN is unequal even to itself, so EXPECT_EQ would fail on the right answer.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.value.dump();
        else
            EXPECT_EQ(got, c.expected) << c.value.dump();
    }
}

TEST(JsonTruthy, Table)
{
    EXPECT_TRUE(json_truthy("0"));
    EXPECT_TRUE(json_truthy(" "));
    EXPECT_FALSE(json_truthy(""));
    EXPECT_FALSE(json_truthy(parsed("0.0")));
    EXPECT_FALSE(json_truthy(nullptr));
    EXPECT_TRUE(json_truthy(Json::array()));
    EXPECT_TRUE(json_truthy(Json::object()));
    EXPECT_TRUE(json_truthy(parsed("-1")));
}

TEST(MergeJsonObject, KeepsPlacesAndIgnoresNonObjects)
{
    auto target = parsed(R"({"a":1,"b":2})");
    // The new b takes the old one's place and c goes to the end.
    merge_json_object(target, parsed(R"({"b":3,"c":4})"));
    EXPECT_EQ(json_dump(target), R"({"a":1,"b":3,"c":4})");

    // From a value that stays the caller's, which is left as it was.
    auto const more = parsed(R"({"a":[5],"d":{"e":6}})");
    merge_json_object(target, more);
    EXPECT_EQ(json_dump(target), R"({"a":[5],"b":3,"c":4,"d":{"e":6}})");
    EXPECT_EQ(json_dump(more), R"({"a":[5],"d":{"e":6}})");
    target = parsed(R"({"a":1,"b":3,"c":4})");

    // An array has no members to merge, so the target stays as it was.
    merge_json_object(target, Json::array({ 1 }));
    EXPECT_EQ(json_dump(target), R"({"a":1,"b":3,"c":4})");

    // A null target is not turned into an object to make room for the members.
    Json null_target;
    merge_json_object(null_target, parsed(R"({"x":1})"));
    EXPECT_TRUE(null_target.is_null());
}

// Growing an object moves its values into the new room (the same string, not a copy of
// it), in their places.
TEST(ReserveJsonMembers, MovesTheValuesInPlace)
{
    auto target = parsed(R"({"a":1,"big":"long enough not to sit inside the object","c":[2]})");
    // This is the address of the stored string itself; a copy made while growing would live
    // elsewhere and fail the comparison below.
    auto const* big = &target["big"].get_ref<const std::string&>();
    reserve_json_members(target, 100);
    // The room asked for comes on top of the members already held: 3 + 100 = 103.
    EXPECT_GE(target.get_ref<const Json::object_t&>().capacity(), 103u);
    EXPECT_EQ(&target["big"].get_ref<const std::string&>(), big);
    EXPECT_EQ(json_dump(target), R"({"a":1,"big":"long enough not to sit inside the object","c":[2]})");
}

TEST(ParseJson, DuplicatesDepthAndStrayText)
{
    EXPECT_EQ(json_dump(parsed(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
    // The same rule in objects too big to search member by member, and inside values.
    std::string wide = "{";
    std::string settled = "{";
    for (int i = 0; i < 40; ++i) {
        wide += fmt::format("\"k{}\":{},", i, i);
        // Every third key is repeated below, so it settles to the later value: k3 ends as {"x":2},
        // k4 keeps its 4.
        settled += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i % 3 ? std::to_string(i) : std::string(R"({"x":2})"));
    }
    for (int i = 0; i < 40; i += 3)
        wide += fmt::format("\"k{}\":{{\"x\":1,\"x\":2}},", i);
    // The loops leave a comma at the end, and the closing brace takes its place.
    wide.back() = '}';
    settled += '}';
    EXPECT_EQ(json_dump(parsed(wide)), settled);
    EXPECT_EQ(json_dump(parsed(R"([{"a":[1],"b":{"c":{},"c":[]},"a":2},{"a":3}])")), R"([{"a":2,"b":{"c":[]}},{"a":3}])");
    EXPECT_FALSE(parse_json(R"({"a":1} stray)"));
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length of each literal. Read as a C string, "1\0" would end at
    // the zero byte and be the valid text 1.
    for (auto text : { R"({"id":1,"method":"lines.list"})"
                       "\0junk"sv,
             "\0"sv, "1\0"sv, "[1,\0]"sv, "\"a\0b\""sv })
        EXPECT_FALSE(parse_json(text)) << text.size();
    EXPECT_FALSE(parse_json(""));
    // 127 nested arrays are the deepest accepted; one more is refused.
    EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(parse_json(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse_json(std::string(200, '[') + std::string(200, ']')));
    // Brackets inside strings are not nesting.
    EXPECT_TRUE(parse_json("\"" + std::string(300, '[') + "\""));
    EXPECT_TRUE(parsed("3").is_number_unsigned());
    EXPECT_TRUE(parsed("-3").is_number_integer());
    EXPECT_TRUE(parsed("3.0").is_number_float());
}

class JsonFiles : public ::testing::Test {
protected:
    fs::path folder;
    void SetUp() override
    {
        // mkdtemp writes the real name over the X characters, so it needs a string it may change.
        std::string pattern = (fs::temp_directory_path() / "fw-json-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path write(const std::string& name, const std::string& content)
    {
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // disk before the path is returned.
        std::ofstream(folder / name, std::ios::binary) << content;
        return folder / name;
    }
};

TEST_F(JsonFiles, ReadJsonFile)
{
    EXPECT_EQ(json_dump(*read_json_file(write("bom.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}"))), R"({"a":1})");
    EXPECT_FALSE(read_json_file(write("stray.json", "{} word")));
    EXPECT_FALSE(read_json_file(write("empty.json", "")));
    // A lone 0xE9 byte is not valid UTF-8, even inside quotes.
    EXPECT_FALSE(read_json_file(write("latin1.json", "\"\xE9\"")));
    EXPECT_FALSE(read_json_file(folder / "missing.json"));
}

TEST_F(JsonFiles, ReadJsonObjectFile)
{
    auto defaults = parsed(R"({"port":3001,"autoSim":false})");
    EXPECT_EQ(json_dump(read_json_object_file(write("array.json", "[1]"), defaults)), R"({"port":3001,"autoSim":false})");
    EXPECT_EQ(json_dump(read_json_object_file(folder / "missing.json", nullptr)), "{}");
    // Members from the file replace the defaults in place, and a default the file does not mention
    // stays.
    EXPECT_EQ(json_dump(read_json_object_file(write("port.json", R"({"port":3005})"), defaults)), R"({"port":3005,"autoSim":false})");
}

TEST(JsonDump, EscapesOnlyWhatJsonCannotHold)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string written;
    };
    // The byte 0x7f and letters beyond ASCII are written as they are. The literal after \x01 is
    // split because the hex escape would otherwise take in the b.
    const Case cases[] = {
        { "", R"("")" },
        { "plain text, Tiếng Việt 🎁", "\"plain text, Tiếng Việt 🎁\"" },
        { "\"quoted\" and \\ back", R"("\"quoted\" and \\ back")" },
        { "\n\r\t\b\f", R"("\n\r\t\b\f")" },
        { "a\x01" "b\x1f"s + '\0' + "c", R"("a\u0001b\u001f\u0000c")" },
        { "\x7f stays", "\"\x7f stays\"" },
        { "\"", R"("\"")" },
        { "end\\", R"("end\\")" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json_dump(Json(c.text)), c.written) << c.written;
        // Keys are written the same way, and the text reads back as it was.
        Json object = Json::object();
        object[c.text] = c.text;
        EXPECT_EQ(json_dump(object), "{" + c.written + ":" + c.written + "}");
        EXPECT_EQ(parsed(json_dump(object)).begin().key(), c.text);
    }
    // The lowest signed and highest unsigned 64-bit numbers must come back digit for digit, which
    // a double could not hold.
    EXPECT_EQ(json_dump(parsed(R"([0,-9223372036854775808,18446744073709551615,1.5])")), "[0,-9223372036854775808,18446744073709551615,1.5]");
}

TEST(JsonDump, PrettyForm)
{
    EXPECT_EQ(json_dump(Json::array(), 2), "[]");
    EXPECT_EQ(json_dump(parsed(R"([{"id":2,"port":3002}])"), 2), "[\n  {\n    \"id\": 2,\n    \"port\": 3002\n  }\n]");
}
