// From room messages to line events: gzip payloads, the converters, forwarded
// packets with their de-duplication, and the gift table.
#include "tiktok/forwarded_packet.hpp"
#include "tiktok/gift_table.hpp"
#include "tiktok/gunzip.hpp"
#include "tiktok/push_events.hpp"

#include "source_dir.hpp"
#include "wire_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace webcast;
using namespace tiktok_test;

namespace {

// An id of 0 and empty strings are left out instead of being written as zero or empty fields, so
// user_bytes("", "", 0) yields no bytes at all and stands for a user about whom nothing is known.
std::string user_bytes(std::string_view nickname, std::string_view handle, std::uint64_t id = 0)
{
    std::string out;
    if (id)
        out += pb::number(1, id);
    if (!nickname.empty())
        out += pb::bytes(3, nickname);
    if (!handle.empty())
        out += pb::bytes(38, handle);
    return out;
}

// The message id is written even when it is 0, while the room id and the display key are left out
// when unset. The display key sits one level deeper: field 8 is a nested message, and its field 1
// holds the text.
std::string common_bytes(std::int64_t msg_id, std::int64_t room_id = 0, std::string_view display_key = {})
{
    std::string out = pb::number(2, static_cast<std::uint64_t>(msg_id));
    if (room_id)
        out += pb::number(3, static_cast<std::uint64_t>(room_id));
    if (!display_key.empty())
        out += pb::bytes(8, pb::bytes(1, display_key));
    return out;
}

// The msg_id set here belongs to the envelope and is separate from the id that common_bytes puts
// inside the payload. The de-duplication test depends on being able to set the two apart.
BaseMsg message(std::string method, std::string payload, std::int64_t msg_id = 0)
{
    return BaseMsg { std::move(method), std::move(payload), msg_id };
}

// The envelope id stays 0, so a key made from this message has to come from the id inside the
// payload, or from the payload's content when that id is 0 too.
BaseMsg chat(std::string_view text, std::int64_t msg_id, std::int64_t room_id = 0)
{
    return message("WebcastChatMessage", pb::bytes(1, common_bytes(msg_id, room_id)) + pb::bytes(2, user_bytes("Lan", "lan.vn")) + pb::bytes(3, text));
}

// Action 4 is the one that converts to LiveEnded in the tests below; action 2 gives no event.
BaseMsg control(std::int32_t action, std::int64_t msg_id)
{
    return message("WebcastControlMessage", pb::bytes(1, common_bytes(msg_id)) + pb::number(2, static_cast<std::uint64_t>(action)));
}

// The flag is separate from the details text so that a details field can be present and still
// empty. Without the flag, field 15 is missing and the gift's name and price have to come from the
// gift table.
BaseMsg gift(std::int64_t msg_id, std::int64_t gift_id, std::int32_t repeat_count, std::string details = {}, bool with_details = false)
{
    std::string payload = pb::bytes(1, common_bytes(msg_id)) + pb::number(2, static_cast<std::uint64_t>(gift_id))
        + pb::number(5, static_cast<std::uint64_t>(repeat_count)) + pb::bytes(7, user_bytes("Minh", "minh"));
    if (with_details)
        payload += pb::bytes(15, details);
    return message("WebcastGiftMessage", payload);
}

// Each message becomes one more occurrence of field 1, in the order given, with its method,
// payload and envelope id nested inside. An empty cursor leaves field 2 out altogether.
std::string fetch_bytes(const std::vector<BaseMsg>& messages, std::string_view cursor = "c")
{
    std::string out;
    for (auto const& item : messages)
        out += pb::bytes(1, pb::bytes(1, item.method) + pb::bytes(2, item.payload) + pb::number(3, static_cast<std::uint64_t>(item.msg_id)));
    if (!cursor.empty())
        out += pb::bytes(2, cursor);
    return out;
}

// Reducing events to their kinds lets one comparison check both how many events came out and in
// which order.
std::vector<LiveEvent::Kind> kinds(const std::vector<LiveEvent>& events)
{
    std::vector<LiveEvent::Kind> out;
    for (auto const& event : events)
        out.push_back(event.kind);
    return out;
}

// An empty result has two possible causes that callers cannot tell apart: the payload failed to
// decode, or it decoded to something that makes no line event.
std::optional<LiveEvent> convert(const BaseMsg& item)
{
    auto decoded = decode_room_message(item);
    return decoded ? live_event_from_room_message(*decoded) : std::nullopt;
}

} // namespace

TEST(TiktokGunzip, InflatesOnlyGzipAndRefusesDamagedOrHugeStreams)
{
    std::string plain = "hello live room";
    EXPECT_EQ(gunzip_if_needed(gzip_bytes(plain)), plain);
    // Input that does not start like a gzip stream comes back unchanged and is not an error. Two
    // magic bytes alone are too short, and in the next case the third byte is 9, whereas gzip uses
    // 8 for deflate.
    EXPECT_EQ(gunzip_if_needed("\x1F\x8B"), std::string("\x1F\x8B"));
    EXPECT_EQ(gunzip_if_needed("\x1F\x8B\x09zz"), std::string("\x1F\x8B\x09zz"));
    EXPECT_EQ(gunzip_if_needed(plain), plain);

    std::string damaged = gzip_bytes(plain);
    // A gzip stream ends with a four-byte CRC and a four-byte length, so size - 6 falls on the
    // third CRC byte. The compressed data stays intact and only the checksum can reveal the
    // damage.
    damaged[damaged.size() - 6] ^= 0x55; // the CRC no longer matches
    EXPECT_FALSE(gunzip_if_needed(damaged));
    std::string cut = gzip_bytes(plain);
    // Dropping the last four bytes removes just the length. All the text could still be inflated,
    // yet a stream without its full ending is refused.
    EXPECT_FALSE(gunzip_if_needed(std::string_view(cut).substr(0, cut.size() - 4)));

    // A long run of one letter shrinks to less than 1 MiB, which shows that the limit has to be
    // applied to the inflated size; the size of the input would give no warning.
    std::string bomb = gzip_bytes(std::string(gunzip_limit + 1, 'a'));
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_FALSE(gunzip_if_needed(bomb));
    // The limit is inclusive: 1000 bytes pass a limit of 1000, and 1001 do not.
    EXPECT_TRUE(gunzip_if_needed(gzip_bytes(std::string(1000, 'a')), 1000));
    EXPECT_FALSE(gunzip_if_needed(gzip_bytes(std::string(1001, 'a')), 1000));
}

TEST(TiktokConvert, EventUsersTakeHandlesAndPictures)
{
    // The user is wrapped as field 2 of a chat message, so it passes through the real decoder
    // before the conversion. value() throws if the decoding fails, which fails the test.
    auto from = [](std::string bytes) { return event_user_from_proto(decode_chat_message(pb::bytes(2, bytes)).value().user); };
    // With neither nickname nor handle, both names are built from the id, so 12345 becomes
    // "u_12345". An id of 0 counts as no id, and the names then stay empty instead of becoming
    // "u_0".
    auto fallback = from(user_bytes("", "", 12345));
    EXPECT_EQ(fallback.unique_id, "u_12345");
    EXPECT_EQ(fallback.nickname, "u_12345");
    auto nobody = from(user_bytes("", "", 0));
    EXPECT_EQ(nobody.unique_id, "");
    EXPECT_EQ(nobody.nickname, "");
    // Field 11 is present but holds no picture address, so the choice falls to field 9 and takes
    // the first of its two entries. In the case after this one field 11 has an entry and wins,
    // although field 9 comes first in the bytes.
    auto pictured = from(user_bytes("Hoa", "hoa") + pb::bytes(11, "") + pb::bytes(9, pb::bytes(1, "thumb-1") + pb::bytes(1, "thumb-2")));
    EXPECT_EQ(pictured.avatar, "thumb-1");
    EXPECT_EQ(pictured.nickname, "Hoa");
    auto large = from(pb::bytes(9, pb::bytes(1, "thumb")) + pb::bytes(11, pb::bytes(1, "large")));
    EXPECT_EQ(large.avatar, "large");

    // A chat message without any user field is still an event; its user is simply blank.
    auto anonymous = convert(message("WebcastChatMessage", pb::bytes(3, "hi")));
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->kind, LiveEvent::Kind::Chat);
    EXPECT_EQ(anonymous->user.nickname, "");
}

TEST(TiktokConvert, SocialViewerAndControlRules)
{
    struct Case {
        std::string payload;
        std::optional<LiveEvent::Kind> kind;
    };
    // The rows cover both sources of the decision, the action in field 4 and the words in the
    // display key. A key with SHARE in capitals gives a share although the action is 0. A key
    // naming both follow and share gives a follow. Action 2 without a key gives no event.
    const Case social[] = {
        { pb::number(4, 1), LiveEvent::Kind::Follow },
        { pb::bytes(1, common_bytes(1, 0, "pm_mt_guidance_SHARE")) + pb::number(4, 0), LiveEvent::Kind::Share },
        { pb::bytes(1, common_bytes(1, 0, "user followed and shared")) + pb::number(4, 3), LiveEvent::Kind::Follow },
        { pb::number(4, 2), std::nullopt },
    };
    for (auto const& sample : social) {
        auto event = convert(message("WebcastSocialMessage", sample.payload));
        // Both sides are optionals, so "no event" is compared like any other outcome. The payload
        // is printed in hex on failure because the rows have no names.
        EXPECT_EQ(event ? std::optional(event->kind) : std::nullopt, sample.kind) << pb::hex(sample.payload);
    }
    // Field 3 is used when it is positive, otherwise field 7: (7, 15) gives 7, while (0, 15) and
    // (-1, 15) give 15. The value -999 marks a missing event and cannot be mistaken for an
    // expected count.
    auto viewers = [](std::int64_t total, std::int64_t total_user) {
        auto event = convert(message("WebcastRoomUserSeqMessage",
            pb::number(3, static_cast<std::uint64_t>(total)) + pb::number(7, static_cast<std::uint64_t>(total_user))));
        return event ? event->count : -999;
    };
    EXPECT_EQ(viewers(0, 15), 15);
    EXPECT_EQ(viewers(7, 15), 7);
    EXPECT_EQ(viewers(-1, 15), 15);
    // The key and the value are written by hand to put 64 set bits into field 2. Read as a signed
    // number that is -1, and the like count passes it on without clamping.
    auto like = convert(message("WebcastLikeMessage", pb::key(2, 0) + pb::varint(~0ull) + pb::bytes(5, user_bytes("A", "a"))));
    EXPECT_EQ(like->count, -1);
    EXPECT_FALSE(convert(control(2, 1)));
    EXPECT_EQ(convert(control(4, 1))->kind, LiveEvent::Kind::LiveEnded);
    // Method names are compared with case, so a lower-case first letter makes the message unknown.
    // The byte 0x80 in the next case announces a further varint byte that never comes, so the
    // payload fails to decode.
    EXPECT_FALSE(convert(message("webcastChatMessage", pb::bytes(3, "hi"))));
    EXPECT_FALSE(convert(message("WebcastChatMessage", "\x80")));
}

TEST(TiktokConvert, GiftDataKeepsTheMessageAndTheCompletedDetails)
{
    // The message carries no details field. The name "Rose" and the price of 1 therefore come from
    // the gift table, found by id 5655, while the combo and group values that were not sent stay
    // 0.
    auto event = convert(gift(1, 5655, 3));
    ASSERT_TRUE(event);
    auto const& data = event->gift_data;
    EXPECT_EQ(data.gift_id, 5655);
    EXPECT_EQ(data.group_id, 0);
    EXPECT_EQ(data.repeat_count, 3);
    EXPECT_EQ(data.combo_count, 0);
    EXPECT_EQ(data.repeat_end, 0);
    EXPECT_EQ(data.gift.id, 5655);
    EXPECT_EQ(data.gift.name, "Rose");
    EXPECT_EQ(data.gift.describe, "");
    EXPECT_EQ(data.gift.diamond_count, 1);
    EXPECT_EQ(data.gift.kind, 0);
    EXPECT_EQ(event->user.unique_id, "minh");
}

TEST(TiktokForwarded, APacketSentTwiceGivesItsEventsOnce)
{
    SeenSet seen;
    // The packet is nested three deep: a push frame around a gzip stream around a fetch result.
    // The chat has no message id and so is recognised by its content; the gift has id 11. The room
    // number 7001 is taken from the chat's common part.
    std::string frame = encode_push_frame("msg", gzip_bytes(fetch_bytes({ chat("xin chào", 0, 7001), gift(11, 5655, 1) })), 5);
    auto first = decode_forwarded_packet(frame, seen);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->room_id, "7001");
    EXPECT_EQ(kinds(first->events), (std::vector { LiveEvent::Kind::Chat, LiveEvent::Kind::Gift }));
    auto again = decode_forwarded_packet(frame, seen);
    // A packet made up of duplicates is still a valid packet: the result is present and its event
    // list is empty. An absent result would mean that the bytes were not accepted.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->events.empty());
    EXPECT_EQ(again->room_id, "7001"); // still reported

    // Same message id, another repeat count: a new gift. Same chat text in another payload: new.
    auto streak = decode_forwarded_packet(fetch_bytes({ gift(11, 5655, 2), chat("xin chào ", 0) }), seen);
    // The gift's key contains its repeat count, so "gift:11:5655:0:1:0" from the first packet
    // differs from "gift:11:5655:0:2:0" here. The chat has a trailing space and no room number,
    // which gives its payload another hash.
    EXPECT_EQ(kinds(streak->events), (std::vector { LiveEvent::Kind::Gift, LiveEvent::Kind::Chat }));

    // A gzip-compressed fetch result on its own is accepted too.
    auto bare = decode_forwarded_packet(gzip_bytes(fetch_bytes({ chat("khác", 99) })), seen);
    EXPECT_EQ(kinds(bare->events), (std::vector { LiveEvent::Kind::Chat }));
}

TEST(TiktokForwarded, ControlEndingTheLiveStopsThePacket)
{
    SeenSet seen;
    std::string packet = fetch_bytes({ chat("1", 1), control(4, 2), chat("3", 3), chat("4", 4), chat("5", 5) });
    auto result = decode_forwarded_packet(packet, seen);
    ASSERT_TRUE(result);
    EXPECT_EQ(kinds(result->events), (std::vector { LiveEvent::Kind::Chat, LiveEvent::Kind::LiveEnded }));
    // The later messages were not recorded; the ending is reported again even though seen.
    auto later = decode_forwarded_packet(fetch_bytes({ control(4, 2), chat("3", 3) }), seen);
    EXPECT_EQ(kinds(later->events), (std::vector { LiveEvent::Kind::LiveEnded }));
    // Chat 3 has now arrived for the third time and still counts as new. In both earlier packets
    // it stood behind the ending, where reading had already stopped.
    auto rest = decode_forwarded_packet(fetch_bytes({ chat("3", 3) }), seen);
    EXPECT_EQ(kinds(rest->events), (std::vector { LiveEvent::Kind::Chat }));
}

TEST(TiktokForwarded, AcceptanceOfPacketsAndBase64)
{
    SeenSet seen;
    // Only the presence of a result is looked at. The packets tried through this lambda carry no
    // messages, so the shared seen set has no influence on the answers.
    auto accepted = [&](std::string bytes) { return decode_forwarded_packet(bytes, seen).has_value(); };
    EXPECT_FALSE(accepted(""));
    EXPECT_TRUE(accepted(pb::bytes(2, "cur") + pb::bytes(10, "wss://push.example/")));
    EXPECT_FALSE(accepted(pb::bytes(10, "wss://push.example/")));           // no cursor
    EXPECT_FALSE(accepted(pb::bytes(2, "cur") + pb::bytes(10, "ws://x/")));  // neither wss nor internal_ext
    EXPECT_TRUE(accepted(pb::bytes(2, "cur") + pb::bytes(5, "ext")));
    // The shortened stream still starts like gzip, so it has to inflate completely. It is refused,
    // and its raw bytes are not tried as a fetch result.
    EXPECT_FALSE(accepted(gzip_bytes("broken").substr(0, 12)));
    EXPECT_FALSE(accepted("\xFF\xFF\xFF"));

    std::string packet = fetch_bytes({ chat("b64", 321) });
    // "Zg==" is "f"; the rest break one rule each.
    EXPECT_EQ(decode_base64_standard("Zg=="), "f");
    EXPECT_EQ(decode_base64_standard("Zm9v"), "foo");
    // In order: one padding sign short, no padding, unused bits set, one symbol alone, data after
    // the padding, a foreign character, a space inside. For "Zh==", h has the value 33, binary
    // 100001; the first two bits complete the byte and the other four must be 0, as they are for g
    // with 32.
    for (std::string_view bad : { "Zg=", "Zg", "Zh==", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9v" })
        EXPECT_FALSE(decode_base64_standard(bad)) << bad;

    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Three bytes form a 24-bit group that is cut into four six-bit symbols. A single byte "f"
    // gives 0x660000, hence the values 25 and 32, "Z" and "g", followed by two padding signs.
    for (std::size_t i = 0; i < packet.size(); i += 3) {
        // The cast matters where char is signed: a byte above 0x7F would be sign-extended, and in
        // the second or third place its high bits would overwrite the bytes before it. This packet
        // contains such a byte, since id 321 is written as C1 02.
        std::uint32_t group = static_cast<unsigned char>(packet[i]) << 16;
        if (i + 1 < packet.size())
            group |= static_cast<unsigned char>(packet[i + 1]) << 8;
        if (i + 2 < packet.size())
            group |= static_cast<unsigned char>(packet[i + 2]);
        b64 += alphabet[(group >> 18) & 63];
        b64 += alphabet[(group >> 12) & 63];
        b64 += i + 1 < packet.size() ? alphabet[(group >> 6) & 63] : '=';
        b64 += i + 2 < packet.size() ? alphabet[group & 63] : '=';
    }
    // White space around the text is ignored, unlike the inner space refused above.
    auto decoded = decode_forwarded_text("  " + b64 + "\n", seen);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->events.at(0).text, "b64");
    // One character less leaves a length that is no multiple of four, so the text is refused
    // before its content matters. The chat having been seen already is not the reason, as
    // duplicates alone still give a result.
    EXPECT_FALSE(decode_forwarded_text(b64.substr(0, b64.size() - 1), seen));
}

TEST(TiktokForwarded, KeysAndTheBoundOfTheSeenSet)
{
    auto key_of = [](const BaseMsg& item) {
        auto decoded = decode_room_message(item);
        return event_dedupe_key(item, room_message_common(*decoded));
    };
    // The envelope id is 0 here, so the id 77 from the payload is used. In the next case the
    // envelope has 5 and the payload 77, and the envelope wins.
    EXPECT_EQ(key_of(chat("x", 77)), "WebcastChatMessage:77");
    EXPECT_EQ(key_of(message("WebcastChatMessage", pb::bytes(1, common_bytes(77)), 5)), "WebcastChatMessage:5");
    // With no id in either place, 64 characters derived from the content follow the method name,
    // so another text gives another key.
    auto hashed = key_of(chat("x", 0));
    EXPECT_EQ(hashed.size(), std::string("WebcastChatMessage:").size() + 64);
    EXPECT_NE(hashed, key_of(chat("y", 0)));

    // Gifts without a message id: equal gifts of two viewers are two, one gift sent twice is one.
    auto gift_from = [](std::string_view sender) {
        return message("WebcastGiftMessage", pb::bytes(1, common_bytes(0)) + pb::number(2, 5655) + pb::number(5, 1) + pb::bytes(7, user_bytes(sender, sender)));
    };
    auto gift_key_of = [](const BaseMsg& item) { return room_message_key(item, *decode_room_message(item)); };
    // The sender is part of the payload, and that alone keeps these two gifts apart. Without a
    // message id the numbers in a gift key would be equal for both viewers.
    EXPECT_NE(gift_key_of(gift_from("lan")), gift_key_of(gift_from("minh")));
    EXPECT_EQ(gift_key_of(gift_from("lan")), gift_key_of(gift_from("lan")));
    EXPECT_EQ(gift_key_of(gift(11, 5655, 2)), "gift:11:5655:0:2:0");

    SeenSet seen;
    // The keys run from k0 to k2048, which is one more than the set keeps.
    for (int i = 0; i < 2049; ++i)
        ASSERT_TRUE(seen_set_insert(seen, "k" + std::to_string(i)));
    EXPECT_EQ(seen.keys.size(), seen_set_bound);
    EXPECT_FALSE(seen_set_insert(seen, "k2048"));
    // Inserting is also the way to ask whether a key is known, and a successful insert changes a
    // full set. The known keys are therefore tried before k0, whose return pushes out another key.
    EXPECT_FALSE(seen_set_insert(seen, "k1"));
    EXPECT_TRUE(seen_set_insert(seen, "k0")); // forgotten when the 2049th arrived
    seen.clear();
    EXPECT_TRUE(seen_set_insert(seen, "k1"));
}

TEST(TiktokGifts, TableCompletesAndLearnsGifts)
{
    // Process-wide table: every id used here is used by this test only.
    auto rose = fill_gift_details(5655, Gift {});
    EXPECT_EQ(rose.name, "Rose");
    EXPECT_EQ(rose.diamond_count, 1);
    EXPECT_EQ(rose.id, 5655);

    // The result is ignored because the call is made for its side effect: the name and the price
    // of 7 are stored under 8800, and the next call gets them back for an empty gift.
    fill_gift_details(8800, Gift { "", 0, 0, 7, "Doughnut" });
    auto learned = fill_gift_details(8800, Gift {});
    EXPECT_EQ(learned.name, "Doughnut");
    EXPECT_EQ(learned.diamond_count, 7);
    EXPECT_EQ(learned.id, 8800);
    // Values given by the message are kept and only the missing price is filled in from the table,
    // so 0 becomes 7 while the description and kind stay.
    auto partial = fill_gift_details(8800, Gift { "d", 8800, 2, 0, "Doughnut" });
    EXPECT_EQ(partial.diamond_count, 7);
    EXPECT_EQ(partial.describe, "d");
    EXPECT_EQ(partial.kind, 2);
    // Gift id 0 means that no gift is known, so nothing is completed even though a name is
    // present.
    auto untouched = fill_gift_details(0, Gift { "", 0, 0, 0, "x" });
    EXPECT_EQ(untouched.diamond_count, 0);
    // Only 0 counts as a missing id. The -3 inside the details is kept, while the name is looked
    // up under 5650.
    auto negative = fill_gift_details(5650, Gift { "", -3, 0, 0, "" });
    EXPECT_EQ(negative.name, "GG");
    EXPECT_EQ(negative.id, -3);
    EXPECT_FALSE(find_gift(8801));
}

TEST(TiktokGifts, GiftListsOfBothLayouts)
{
    auto list = parse_json(R"({"data":{
        "gifts":[{"id":9001,"name":"Corgi","diamondCount":30},
                 {"id":9002,"name":"Corgi","diamond_count":0,"diamondCount":30},
                 {"id":9003,"name":"Corgi","diamond_count":"30","diamondCount":40},
                 {"id":"9004","name":"Corgi","diamond_count":5},
                 {"id":9005,"name":"Corgi","diamond_count":2.5,"diamondCount":3},
                 {"id":9006,"name":"   ","diamond_count":3},
                 {"id":9007,"name":"Neg","diamond_count":-3},
                 {"id":9010,"name":"First","diamond_count":1},
                 "not an entry"],
        "pages":[{"gifts":[{"id":9010,"name":"Second","diamond_count":2},{"id":9011,"name":"\u3000Paged ","diamond_count":4}]},
                 {"nothing":true}, 5]}})");
    ASSERT_TRUE(list);
    // The entries go into the table shared by the whole process and stay there for later tests.
    parse_gift_list(*list);
    // A result of 0 can mean an unknown gift or a stored price of 0; the checks with 0 below do
    // not tell the two apart.
    auto diamonds = [](std::int64_t id) { return find_gift(id) ? find_gift(id)->diamond_count : 0; };
    EXPECT_EQ(diamonds(9001), 30);
    // A whole number in diamond_count wins even when it is 0, so the 30 beside it is not used. For
    // 9003 the value is text and for 9005 a fraction, and there diamondCount supplies 40 and 3.
    EXPECT_EQ(diamonds(9002), 0);
    EXPECT_EQ(diamonds(9003), 40);
    EXPECT_EQ(diamonds(9004), 0);
    EXPECT_EQ(diamonds(9005), 3);
    EXPECT_EQ(diamonds(9006), 0);
    EXPECT_EQ(diamonds(9007), 0);
    // Pages are read after the plain list and a later entry replaces an earlier one. Trimming the
    // names also removes the wide space U+3000, as the next line shows.
    EXPECT_EQ(find_gift(9010)->name, "Second");
    EXPECT_EQ(find_gift(9011)->name, "Paged");

    // These three calls have no expectation of their own: input of the wrong shape must merely
    // pass without an exception or a crash.
    parse_gift_list(Json::object());
    parse_gift_list(Json("text"));
    parse_gift_list(*parse_json(R"({"data":[1,2]})"));

    // A list entry replaces a built-in gift; a gift message then uses it.
    parse_gift_list(*parse_json(R"({"data":{"gifts":[{"id":6064,"name":"  Galaxy ","diamond_count":2}]}})"));
    auto event = convert(gift(1, 6064, 1));
    EXPECT_EQ(event->gift_data.gift.name, "Galaxy");
    EXPECT_EQ(event->gift_data.gift.diamond_count, 2);
}

// The fuzz targets of the live-room decoders start from frames these helpers make; the
// files in fuzz/seeds must stay what they make (FW_WRITE_FUZZ_SEEDS=1 writes them anew).
TEST(FuzzSeeds, LiveRoomSeedsAreTheFramesOfTheFakes)
{
    // This is the one place that passes gift details, so the seed reaches the decoder of field 15.
    // The member message has its id in the envelope as well as in the payload.
    std::string fetch = fetch_bytes({ chat("xin chào", 0, 7001), gift(11, 5655, 1, pb::bytes(16, "Rose") + pb::number(12, 1), true),
        control(4, 2), message("WebcastLikeMessage", pb::bytes(1, common_bytes(3)) + pb::number(2, 15) + pb::bytes(5, user_bytes("A", "a"))),
        message("WebcastSocialMessage", pb::bytes(1, common_bytes(4)) + pb::bytes(2, user_bytes("B", "b")) + pb::number(4, 1)),
        message("WebcastRoomUserSeqMessage", pb::bytes(1, common_bytes(5)) + pb::number(3, 40) + pb::number(7, 90)),
        message("WebcastMemberMessage", pb::bytes(1, common_bytes(6)) + pb::bytes(2, user_bytes("C", "c", 77)), 6) });
    std::string push_fetch = pb::bytes(2, "cur") + pb::bytes(10, "wss://push.example/") + pb::bytes(5, "ext");
    std::string frame = encode_push_frame("msg", gzip_bytes(fetch), 5);
    // The part of each name before the slash is the folder, so one frame can be a seed for two
    // decoders.
    const std::vector<std::pair<std::string, std::string>> seeds {
        { "push_frame/messages", encode_push_frame("msg", fetch, 5) },
        { "push_frame/gzip-messages", frame },
        { "push_frame/enter-room", encode_push_frame("im_enter_room", encode_enter_room(7001, 42), 0) },
        { "push_frame/heartbeat", encode_push_frame("hb", encode_heartbeat(7001, 3), 0) },
        { "push_frame/ack", encode_push_frame("ack", "ext-1", 300) },
        { "forwarded_packet/frame", frame },
        { "forwarded_packet/fetch", fetch },
        { "forwarded_packet/gzip-fetch", gzip_bytes(fetch) },
        { "forwarded_packet/push-server", push_fetch },
        { "gunzip/fetch", gzip_bytes(fetch) },
        { "gunzip/text", gzip_bytes("xin chào, xin chào, xin chào") },
        { "gunzip/empty", gzip_bytes("") },
    };
    auto folder = source_dir() / "fuzz" / "seeds";
    // The variable's presence is enough; its value is not read, so setting it to 0 also turns
    // writing on.
    bool write = std::getenv("FW_WRITE_FUZZ_SEEDS") != nullptr;
    for (const auto& [name, bytes] : seeds) {
        auto path = folder / name;
        // In writing mode nothing is compared. The stream is a temporary, so the file is closed at
        // the end of its statement.
        if (write) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << bytes;
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as empty and fails the comparison. That holds for
        // gunzip/empty too, since gzip writes a header and an ending even for no data.
        std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(pb::hex(stored), pb::hex(bytes)) << name;
    }
}
