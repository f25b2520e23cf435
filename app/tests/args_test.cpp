/*
 * Pins down how call arguments held as JSON become line ids, ports, texts, integers and flags.
 * Tables pair JSON source with the expected result, and a value of the wrong kind gives a default
 * instead of an error. The source is parsed afresh in each row, so 2 and 2.0 reach the readers as
 * different kinds of number.
 */
#include "ipc/args.hpp"

#include <gtest/gtest.h>

namespace {

Json parsed(const char* text)
{
    return Json::parse(text);
}

struct LineCase {
    const char* json;
    std::uint32_t line;
};

// Ids are cut to 32 bits: 4294967298 is 2^32 + 2 and reads as 2. A number written as 2.0 or 1e3 is
// parsed as floating point and gives 0.
TEST(LineArgument, ReadsIntegersAndObjectIdsOnly)
{
    const LineCase cases[] = {
        { "2", 2 },          { R"({"id": 2, "port": 3002})", 2 }, { R"("2")", 0 }, { R"({"id": "2"})", 0 },
        { "-1", 0 },         { "2.0", 0 },                        { "null", 0 },   { "4294967298", 2 },
        { "true", 0 },       { "[2]", 0 },                        { "{}", 0 },     { "1e3", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_line_id(parsed(c.json)), c.line) << c.json;
}

struct PortCase {
    const char* json;
    std::uint16_t port;
};

// The low 16 bits count, so 65538 gives 2. When they are 0, as for 0 and 65536, the default 3001
// is used.
TEST(PortArgument, TakesLowBitsOfNonNegativeIntegers)
{
    const PortCase cases[] = {
        { "3002", 3002 }, { "0", 3001 },      { R"("3002")", 3001 }, { "-5", 3001 },
        { "65538", 2 },   { "65536", 3001 },  { "3002.0", 3001 },    { "null", 3001 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(arg_port(Args { parsed(c.json) }, 0, 3001), c.port) << c.json;
    EXPECT_EQ(arg_port(Args {}, 0, 3001), 3001);
}

// One value goes through the three readers, so a row also shows that they do not convert: the text
// "true" is no flag, and neither is 1.
struct ReaderCase {
    const char* json;
    std::string text;
    std::optional<std::uint64_t> integer;
    bool flag;
};

TEST(ArgumentReaders, FallBackToDefaultsForEveryOtherKind)
{
    const ReaderCase cases[] = {
        { R"("abc")", "abc", std::nullopt, false },
        { "7", "", 7, false },
        { "-7", "", std::nullopt, false },
        { "3.0", "", std::nullopt, false },
        { "1e3", "", std::nullopt, false },
        { "true", "", std::nullopt, true },
        { "false", "", std::nullopt, false },
        { R"("true")", "true", std::nullopt, false },
        { "1", "", 1, false },
        { "null", "", std::nullopt, false },
        { "{}", "", std::nullopt, false },
        { "[]", "", std::nullopt, false },
    };
    for (const auto& c : cases) {
        Args args { parsed(c.json) };
        EXPECT_EQ(arg_text(args, 0), c.text) << c.json;
        EXPECT_EQ(arg_uint(args, 0), c.integer) << c.json;
        EXPECT_EQ(arg_flag(args, 0), c.flag) << c.json;
    }
}

TEST(ArgumentReaders, MissingArgumentsReadAsNull)
{
    // Indexes past the end are allowed, even 3 in an empty list.
    Args none;
    EXPECT_TRUE(arg(none, 3).is_null());
    EXPECT_EQ(arg_text(none, 0), "");
    EXPECT_FALSE(arg_uint(none, 0));
    EXPECT_FALSE(arg_flag(none, 0));
    EXPECT_TRUE(arg_item(none, 0).is_null());
    EXPECT_EQ(parse_line_id(arg(none, 0)), 0u);
}

TEST(ArgumentReaders, ItemsPassUnchanged)
{
    Json item = parsed(R"({"id": 3, "port": 3003, "game": null, "outKey": "k"})");
    Args args { item };
    // Comparing the dumps also covers member order and the null member.
    EXPECT_EQ(arg_item(args, 0).dump(), item.dump());
}

}
