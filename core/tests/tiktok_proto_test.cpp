// The live room's wire codec: the frames we send, byte for byte, and what decoding
// gives for good and for broken input.
#include "tiktok/webcast_proto.hpp"

#include "wire_writer.hpp"

#include <gtest/gtest.h>

using namespace webcast;
using namespace tiktok_test;

using pb::hex;
using pb::unhex;

// Checks the wire codec with no network involved: encoders are compared as hex text, and decoders
// are fed bytes put together from field numbers and wire types. For broken input, small adapters
// give the three decoders one signature, so a single table can hold the input and the exact error
// text for each. The remaining tests cover what decoding accepts: skipped unknown fields, default
// values, integer narrowing, repeated fields and merged messages.
TEST(TiktokFrames, HeartbeatAcknowledgementAndEnterRoomAreByteExact)
{
    // A key byte is the field number times 8 plus the wire type: 08 is field 1 as a varint, 10 is
    // field 2.
    EXPECT_EQ(hex(encode_heartbeat(7, 1)), "08 07 10 01");
    // A zero is the default value and is left out, key included.
    EXPECT_EQ(hex(encode_heartbeat(0, 1)), "10 01");
    EXPECT_EQ(hex(encode_push_frame("hb", encode_heartbeat(7, 1), 0)), "32 02 70 62 3A 02 68 62 42 04 08 07 10 01");
    // 300 is 2 × 128 + 44, low seven bits first: 2C with the continuation bit is AC, then 02.
    EXPECT_EQ(hex(encode_push_frame("ack", "x", 300)), "10 AC 02 32 02 70 62 3A 03 61 63 6B 42 01 78");
    // The arguments are in fields 1 (05) and 8 (09). The others are fixed: 12 in field 4,
    // "audience" in field 5 and "0" in field 9.
    EXPECT_EQ(hex(encode_enter_room(5, 9)), "08 05 20 0C 2A 08 61 75 64 69 65 6E 63 65 40 09 4A 01 30");
    // An empty payload type is still written; an empty payload is not.
    EXPECT_EQ(hex(encode_push_frame("", "", 0)), "32 02 70 62 3A 00");
}

namespace {

struct DecodeFailure {
    const char* name;
    std::string bytes;
    // A plain function pointer, so the entries need adapters that return text, because the
    // decoders return different record types.
    std::string (*decode)(std::string_view);
    std::string text;
};

template<class Record>
std::string failure_text(const Decoded<Record>& decoded)
{
    // The placeholder matches no expected text, so input that decodes by mistake fails the
    // comparison.
    return decoded ? std::string("(decoded)") : decoded.error().text();
}

std::string chat_error(std::string_view bytes) { return failure_text(decode_chat_message(bytes)); }
std::string frame_error(std::string_view bytes) { return failure_text(decode_push_frame(bytes)); }
std::string fetch_error(std::string_view bytes) { return failure_text(decode_fetch_result(bytes)); }

// Opens field 5 as a group depth times (wire type 3), then closes it as often (wire type 4). A
// depth of 2 gives 2B 2B 2C 2C.
std::string nested_groups(int depth)
{
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += pb::key(5, 3);
    for (int i = 0; i < depth; ++i)
        out += pb::key(5, 4);
    return out;
}

} // namespace

TEST(TiktokDecode, FailuresGiveTheirTextAndFieldPath)
{
    const std::string prefix = "failed to decode Protobuf message: ";
    // Field 1 of the user is a varint, but here it is sent as a two-byte string.
    std::string user_with_string_id = pb::bytes(2, pb::bytes(1, "ab"));
    // Paths name the inner field first, as in User.id: ChatMessage.user. A key that cannot be read
    // adds no field, so errors there have no path of their own. The long varint has ten value
    // bytes: nine fill 63 bits and the 02 in the tenth would need bit 64. The group limit is 100
    // levels and a nested message uses one, so 101 groups fail at the top and 100 fail inside the
    // user. ED A0 80 would be U+D800, which UTF-8 does not allow.
    const DecodeFailure cases[] = {
        { "truncated varint", unhex("08"), frame_error, "PushFrame.seq_id: invalid varint" },
        { "eleven-byte varint", pb::key(1, 0) + unhex("FF FF FF FF FF FF FF FF FF 02"), frame_error, "PushFrame.seq_id: invalid varint" },
        { "key varint cut off", unhex("80"), chat_error, "invalid varint" },
        { "tag 0", unhex("00"), chat_error, "invalid tag value: 0" },
        { "key too large", pb::varint(0x1'0000'0000ull), chat_error, "invalid key value: 4294967296" },
        { "wire type 6", unhex("0E"), chat_error, "invalid wire type value: 6" },
        { "stray end group", unhex("24"), chat_error, "unexpected end group tag" },
        { "end group on a known field", unhex("0C"), chat_error, "ChatMessage.common: invalid wire type: EndGroup (expected LengthDelimited)" },
        { "group closed by another number", pb::key(5, 3) + pb::key(6, 4), chat_error, "unexpected end group tag" },
        { "nested wrong wire type", user_with_string_id, chat_error,
            "User.id: ChatMessage.user: invalid wire type: LengthDelimited (expected Varint)" },
        { "underflow", pb::key(2, 2) + pb::varint(10) + "abcd", chat_error, "ChatMessage.user: buffer underflow" },
        { "skipped field underflow", pb::key(9, 2) + pb::varint(5) + "ab", chat_error, "buffer underflow" },
        { "skipped 64-bit underflow", pb::key(9, 1) + "abc", chat_error, "buffer underflow" },
        { "delimited length exceeded", pb::key(2, 2) + pb::varint(3) + pb::bytes(3, "ab") + "zz", chat_error,
            "ChatMessage.user: delimited length exceeded" },
        { "field past the input inside a nested message", pb::key(2, 2) + pb::varint(3) + pb::key(3, 2) + pb::varint(2) + "a",
            chat_error, "User.nickname: ChatMessage.user: buffer underflow" },
        { "bad UTF-8", pb::bytes(3, "\xC3\x28"), chat_error, "ChatMessage.content: invalid string value: data is not UTF-8 encoded" },
        { "surrogate in UTF-8", pb::bytes(3, "\xED\xA0\x80"), chat_error,
            "ChatMessage.content: invalid string value: data is not UTF-8 encoded" },
        { "recursion at the top level", nested_groups(101), chat_error, "recursion limit reached" },
        { "recursion inside a nested message", pb::bytes(2, nested_groups(100)), chat_error, "ChatMessage.user: recursion limit reached" },
        { "inside a route parameter", pb::bytes(7, pb::bytes(1, "\xFF")), fetch_error, "FetchResult.route_params: invalid string value: data is not UTF-8 encoded" },
        { "inside a message of the batch", pb::bytes(1, pb::number(3, 1) + "\x80"), fetch_error, "FetchResult.messages: invalid varint" },
    };
    for (auto const& sample : cases)
        EXPECT_EQ(sample.decode(sample.bytes), prefix + sample.text) << sample.name;
}

TEST(TiktokDecode, GroupsWithinTheBudgetAndUnknownFieldsAreSkipped)
{
    // A user with field 4 as 32 bits and field 40 as a group holding fields of its own.
    std::string group = pb::key(40, 3) + pb::number(1, 5) + pb::bytes(2, "zz") + pb::key(41, 3) + pb::key(41, 4) + pb::key(40, 4);
    // The unknown fields stand between id and nickname, so the name is read correctly only if
    // exactly four bytes and the whole group are skipped.
    std::string user = pb::number(1, 42) + pb::key(4, 5) + "abcd" + group + pb::bytes(3, "Lan");
    // 100 nested groups are just within the limit, and the content after them must still be read.
    auto chat = decode_chat_message(pb::bytes(2, user) + nested_groups(100) + pb::bytes(3, "chào"));
    ASSERT_TRUE(chat) << chat.error().text();
    ASSERT_TRUE(chat->user);
    EXPECT_EQ(chat->user->id, 42u);
    EXPECT_EQ(chat->user->nickname, "Lan");
    EXPECT_EQ(chat->content, "chào");
    EXPECT_FALSE(chat->common);
}

TEST(TiktokDecode, ValuesFollowTheirTypes)
{
    // Empty input: every field at its default.
    auto empty = decode_fetch_result("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.empty());
    EXPECT_EQ(empty->cursor, "");
    EXPECT_FALSE(empty->need_ack);

    std::string minus_one = pb::varint(~0ull);
    // The ten-byte varint of all ones becomes -1 in a 32-bit field, and 2^32 + 5 keeps its low 32
    // bits, 5.
    auto gift = decode_gift_message(pb::number(2, 5655) + pb::key(5, 0) + minus_one + pb::number(6, (1ull << 32) + 5) + pb::bytes(15, ""));
    ASSERT_TRUE(gift);
    EXPECT_EQ(gift->repeat_count, -1);
    EXPECT_EQ(gift->combo_count, 5);
    ASSERT_TRUE(gift->gift); // an empty field 15 is present, with defaults
    EXPECT_EQ(gift->gift->name, "");
    // Without field 15 the gift is absent, unlike the empty one above.
    EXPECT_FALSE(decode_gift_message(pb::number(2, 1))->gift);

    // The 2 in field 9 counts as true, like any value other than zero. Both route entries use the
    // key "a": the later value replaces the first, and the extra field 3 in that entry is skipped.
    auto fetch = decode_fetch_result(pb::number(9, 2) + pb::bytes(7, pb::bytes(1, "a") + pb::bytes(2, "1"))
        + pb::bytes(7, pb::bytes(1, "a") + pb::bytes(2, "2") + pb::number(3, 9)) + pb::bytes(1, pb::bytes(1, "M") + pb::number(3, 4))
        + pb::bytes(1, pb::bytes(1, "N")) + pb::bytes(2, "c1") + pb::bytes(2, "c2"));
    ASSERT_TRUE(fetch) << fetch.error().text();
    EXPECT_TRUE(fetch->need_ack);
    EXPECT_EQ(fetch->route_params.size(), 1u);
    EXPECT_EQ(fetch->route_params.at("a"), "2");
    ASSERT_EQ(fetch->messages.size(), 2u);
    EXPECT_EQ(fetch->messages[0].method, "M");
    EXPECT_EQ(fetch->messages[0].msg_id, 4);
    EXPECT_EQ(fetch->cursor, "c2"); // the last occurrence wins

    // A nested message sent twice merges: the second adds to the first.
    auto chat = decode_chat_message(pb::bytes(2, pb::number(1, 7)) + pb::bytes(2, pb::bytes(3, "Mai")));
    ASSERT_TRUE(chat);
    // The second user has no id, so the 7 from the first is kept.
    EXPECT_EQ(chat->user->id, 7u);
    EXPECT_EQ(chat->user->nickname, "Mai");
}
