// Reading one JSON-RPC call and writing its reply, as both transports do.
#include "commands/rpc_request.hpp"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

TEST(RpcRequest, ReadsIdMethodAndParams)
{
    struct Case {
        std::string_view text;
        std::string_view id_text; // "-" when the call has no id member
        std::string_view method;
        std::string_view params;
    };
    const Case cases[] = {
        { R"({"jsonrpc":"2.0","id":5,"method":"lines.list","params":{"a":[1]}})", "5", "lines.list", R"({"a":[1]})" },
        { R"({"method":"m"})", "-", "m", "{}" },
        { R"({"id":null,"method":"m","params":[1,2]})", "null", "m", "{}" },
        { R"({"id":"x","method":"","params":null})", R"("x")", "", "{}" },
        { R"({"id":[1,{"k":2.0}],"method":3})", R"([1,{"k":2.0}])", "", "{}" },
        // Wider than 64 bits: the digits come back as sent, not as a double.
        { R"({"id":123456789012345678901234567890,"method":"m"})", "123456789012345678901234567890", "m", "{}" },
        { R"({"id":-99999999999999999999,"method":"m"})", "-99999999999999999999", "m", "{}" },
        { R"({"id":18446744073709551615,"method":"m"})", "18446744073709551615", "m", "{}" },
        // A later id replaces an earlier one, digits included; a nested "id" is not the call's.
        { R"({"id":111111111111111111111111,"id":2,"method":"m"})", "2", "m", "{}" },
        { R"({"params":{"id":222222222222222222222222},"id":3,"method":"m"})", "3", "m", R"({"id":2.2222222222222222e23})" },
        // Not one JSON object: a call without id or method.
        { R"({"id":1,"method":"lines.list"})"
          "\0junk"sv,
            "-", "", "{}" },
        { R"({"id":1,"method":"m"} x)", "-", "", "{}" },
        { R"([{"id":1,"method":"m"}])", "-", "", "{}" },
        { R"({"id":1e400,"method":"m"})", "-", "", "{}" }, // beyond a double: the reader refuses it
        { "", "-", "", "{}" },
    };
    for (const auto& sample : cases) {
        auto request = read_rpc_request(sample.text);
        EXPECT_EQ(request.id.has_value(), sample.id_text != "-") << sample.text;
        EXPECT_EQ(request.id_text, sample.id_text == "-" ? "null"sv : sample.id_text) << sample.text;
        EXPECT_EQ(request.method, sample.method) << sample.text;
        EXPECT_EQ(json_dump(request.params), sample.params) << sample.text;
    }
}

TEST(RpcRequest, ReplyKeepsTheIdAndTheMemberOrder)
{
    auto request = read_rpc_request(R"({"id":123456789012345678901234567890,"method":"m"})");
    EXPECT_EQ(rpc_reply_text(request.id_text, Json { { "ok", true } }),
        R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{"ok":true}})");
    EXPECT_EQ(rpc_reply_text("null", std::unexpected(std::string("Không có lệnh: x"))),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Không có lệnh: x"}})");
    EXPECT_EQ(rpc_reply_text(R"("a")", std::unexpected(std::string()), "lỗi"),
        R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"lỗi"}})");
}
