/*
 * Pins the exact wording of the refusals for a JSON payload made of ch and args, what an accepted
 * payload keeps, and how a failed channel result becomes JSON. Whole strings are compared, so a
 * single changed word or a reordered key fails a test.
 */
#include "ipc/reply.hpp"

#include <gtest/gtest.h>

namespace {

struct PayloadCase {
    const char* payload;
    const char* error;
};

TEST(IpcPayload, RefusesMissingAndMistypedKeysInOrder)
{
    // The order shows where both keys are wrong: the empty object and the one with ch 5 and args
    // null are each refused for ch, so ch is judged before args.
    const PayloadCase cases[] = {
        { R"({"args": []})", "invalid args `ch` for command `ipc`: command ipc missing required key ch" },
        { R"({"ch": "core:status"})", "invalid args `args` for command `ipc`: command ipc missing required key args" },
        { R"({"ch": 5, "args": null})", "invalid args `ch` for command `ipc`: invalid type: integer `5`, expected a string" },
        { R"({"ch": "x", "args": null})", "invalid args `args` for command `ipc`: invalid type: null, expected a sequence" },
        { R"({"ch": "x", "args": {}})", "invalid args `args` for command `ipc`: invalid type: map, expected a sequence" },
        { R"({"ch": "x", "args": "a"})", "invalid args `args` for command `ipc`: invalid type: string \"a\", expected a sequence" },
        { "{}", "invalid args `ch` for command `ipc`: command ipc missing required key ch" },
    };
    for (const auto& c : cases) {
        auto read = read_ipc_payload(c.payload);
        // Must stop the test here, since reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(read) << c.payload;
        EXPECT_EQ(read.error(), c.error) << c.payload;
    }
}

TEST(IpcPayload, KeepsArgumentsAndTheirTypes)
{
    auto read = read_ipc_payload(R"({"ch": "rpc", "args": [3002, "3002", null, {"a": [1]}]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ch, "rpc");
    ASSERT_EQ(read->args.size(), 4u);
    // A bare 3002 stays a number and "3002" a string; nothing is converted on the way in.
    EXPECT_TRUE(read->args[0].is_number_unsigned());
    EXPECT_TRUE(read->args[1].is_string());
    EXPECT_TRUE(read->args[2].is_null());
    EXPECT_EQ(read->args[3].dump(), R"({"a":[1]})");
}

TEST(ErrorReply, FoldsFailuresAndLeavesValuesAlone)
{
    ChannelResult failed = std::unexpected(std::string("hỏng"));
    EXPECT_EQ(reply_json(error_reply(failed)), R"({"ok":false,"error":"hỏng"})");
    EXPECT_EQ(reply_json(error_reply_in_array(failed)), R"([{"error":"hỏng"}])");
    ChannelResult value = Json::parse(R"({"b": 1, "a": 2})");
    // The keys come back as b, a, so insertion order is kept and not sorted.
    EXPECT_EQ(reply_json(error_reply(value)), R"({"b":1,"a":2})");
    // A value isn't wrapped in an array here; only a failure is.
    EXPECT_EQ(reply_json(error_reply_in_array(value)), R"({"b":1,"a":2})");
}

}
