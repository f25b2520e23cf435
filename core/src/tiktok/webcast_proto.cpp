/*
 * Decodes Protobuf bytes into plain records and writes a few small outgoing messages by hand. Each
 * public decode function starts decode_top_level, which runs decode_fields over the record's
 * Schema table; a nested message comes back to decode_fields through decode_nested. One Reader is
 * shared through the whole descent, so each step must leave it exactly behind what it used. A
 * budget passed down limits the depth, and a DecodeError collects its path while the calls return.
 * The encoders need no tables: their field keys are written as literal bytes.
 */
#include "tiktok/webcast_proto.hpp"

#include "base/text.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <type_traits>

namespace webcast {

// Every message is a table of (number, name, wire type, reader). One generic loop walks
// the input, hands known fields to their readers, skips the rest, and adds the
// (message, field) pair to the error path on the way out of a failing field.
// Nested limits are checked after each field, against the whole input, so a field
// that runs past its message but not past the input reads "delimited length exceeded".

namespace {

// The values are the low three bits of a field key, so read_key can cast to this type once it has
// refused 6 and 7.
enum class WireType : std::uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

std::string_view wire_type_name(WireType wire)
{
    switch (wire) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// Each nested message or skipped group uses up one level, so very deep input ends in an error
// before it can exhaust the call stack.
constexpr int recursion_budget = 100;

// pos only moves forward and stays at or before end, because lengths are compared with remaining()
// before a jump; otherwise the unsigned result would wrap to a huge number.
struct Reader {
    const unsigned char* pos;
    const unsigned char* end; // end of the whole input: nested limits are checked after each field
    std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

using Status = std::expected<void, DecodeError>;

// The path starts out empty; decode_fields adds to it as the error travels up.
std::unexpected<DecodeError> fail(std::string description)
{
    return std::unexpected(DecodeError { std::move(description), {} });
}

// False for a varint that runs past the input or past ten bytes. Most keys and lengths
// take one byte, so that case comes first and alone.
inline bool take_varint(Reader& reader, std::uint64_t& value)
{
    // A byte below 0x80 has no continuation bit, so it is the whole value.
    if (reader.pos != reader.end && *reader.pos < 0x80) [[likely]] {
        value = *reader.pos++;
        return true;
    }
    value = 0;
    // Each byte carries seven bits, lowest group first: AC 02 gives 0x2C plus 2 shifted by 7, that
    // is 44 + 256 = 300.
    for (int index = 0; index < 10; ++index) {
        if (reader.pos == reader.end)
            return false;
        unsigned char byte = *reader.pos++;
        // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits. The test also
        // refuses a continuation bit there, which limits a varint to ten bytes.
        if (index == 9 && byte > 1)
            return false;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

std::expected<std::uint64_t, DecodeError> read_varint(Reader& reader)
{
    std::uint64_t value;
    if (!take_varint(reader, value)) [[unlikely]]
        return fail("invalid varint");
    return value;
}

// The view points into the input and copies nothing, so it is valid only as long as the input is.
std::expected<std::string_view, DecodeError> read_delimited(Reader& reader)
{
    std::uint64_t length;
    if (!take_varint(reader, length)) [[unlikely]]
        return fail("invalid varint");
    // Compared at 64 bits before the cast, so a huge length cannot shrink into a valid one.
    if (length > reader.remaining())
        return fail("buffer underflow");
    std::string_view bytes(reinterpret_cast<const char*>(reader.pos), static_cast<std::size_t>(length));
    reader.pos += length;
    return bytes;
}

struct Key {
    std::uint32_t number;
    WireType wire;
};

// A key is the field number shifted left by three, plus the wire type: 0x3A is 58, so the type is
// 58 & 7 = 2 and the number 58 >> 3 = 7.
std::expected<Key, DecodeError> read_key(Reader& reader)
{
    std::uint64_t key;
    if (!take_varint(reader, key)) [[unlikely]]
        return fail("invalid varint");
    // Keys are 32 bits wide, which leaves 29 bits for the number.
    if (key > 0xFFFFFFFFull)
        return fail(fmt::format("invalid key value: {}", key));
    auto wire = key & 7;
    if (wire > 5)
        return fail(fmt::format("invalid wire type value: {}", wire));
    auto number = static_cast<std::uint32_t>(key >> 3);
    // Protobuf field numbers begin at 1, so a stretch of zero bytes fails here.
    if (number == 0)
        return fail("invalid tag value: 0");
    return Key { number, static_cast<WireType>(wire) };
}

// Moves past a field that has no table row, which keeps messages with newer fields readable. The
// key has already been read; only the value is left.
Status skip_field(Reader& reader, Key key, int budget)
{
    if (budget == 0)
        return fail("recursion limit reached");
    std::uint64_t length = 0;
    switch (key.wire) {
    // A varint does not announce its size, so it has to be read to find its end.
    case WireType::Varint: {
        FW_TRY(read_varint(reader));
        return {};
    }
    case WireType::SixtyFourBit: length = 8; break;
    case WireType::ThirtyTwoBit: length = 4; break;
    case WireType::LengthDelimited: {
        // The content is jumped over without a look inside, so damage within an unknown field goes
        // unnoticed.
        auto value = read_varint(reader);
        FW_TRY(value);
        length = *value;
        break;
    }
    case WireType::StartGroup:
        // A group has no length either; its fields are skipped one by one until the end tag with
        // the same number. Inner groups recurse and consume their own end tags.
        for (;;) {
            auto inner = read_key(reader);
            FW_TRY(inner);
            if (inner->wire == WireType::EndGroup) {
                if (inner->number != key.number)
                    return fail("unexpected end group tag");
                return {};
            }
            if (auto skipped = skip_field(reader, *inner, budget - 1); !skipped)
                return skipped;
        }
    // Reached only by an end tag without an open group, since the loop above handles those that
    // close one.
    case WireType::EndGroup: return fail("unexpected end group tag");
    }
    // Shared by the two fixed sizes and the delimited case. The comparison comes before the jump,
    // so pos cannot pass the end of the input.
    if (length > reader.remaining())
        return fail("buffer underflow");
    reader.pos += length;
    return {};
}

// ---- the tables ---------------------------------------------------------------

template<class Record>
struct FieldRule {
    std::uint32_t number;
    std::string_view name;
    // What the key must carry for this field; any other wire type is an error, not a reason to
    // skip.
    WireType wire;
    // Called with the reader just behind the key. It must use up the whole value; the budget
    // matters only to readers that descend into messages.
    Status (*read)(Reader&, Record&, int budget);
};

template<class Record>
struct Schema; // specialised below: name, fields, and whether failures add to the path

// Splits a pointer to member into its class and its field type, so a table row needs only
// read_string<&Text::key> for the reader to know both.
template<class Pointer>
struct MemberOf;
template<class Owner, class Value>
struct MemberOf<Value Owner::*> {
    using owner = Owner;
    using value = Value;
};
template<auto Member>
using OwnerOf = typename MemberOf<decltype(Member)>::owner;
template<auto Member>
using ValueOf = typename MemberOf<decltype(Member)>::value;

// Declared ahead because the recursion is mutual: decode_nested calls it, the tables refer to
// readers that call decode_nested, and its body needs the tables.
template<class Record>
Status decode_fields(Reader& reader, Record& record, const unsigned char* limit, int budget);

// A nested message: length, then its fields until exactly that many bytes are used.
template<class Record>
Status decode_nested(Reader& reader, Record& record, int budget)
{
    // Tested before the length is read, so even an empty message fails at the depth limit.
    if (budget == 0)
        return fail("recursion limit reached");
    std::uint64_t length;
    if (!take_varint(reader, length)) [[unlikely]]
        return fail("invalid varint");
    if (length > reader.remaining())
        return fail("buffer underflow");
    // The length was checked against the input above, so the limit passed on never lies behind the
    // end.
    return decode_fields(reader, record, reader.pos + length, budget - 1);
}

template<auto Member>
Status read_number(Reader& reader, OwnerOf<Member>& record, int)
{
    using Value = ValueOf<Member>;
    // One varint serves all number types. A negative int32 arrives as ten bytes, extended to 64
    // bits; its low 32 bits give the value back, so a raw value of all ones becomes -1. For a
    // bool, anything but zero is true.
    std::uint64_t raw;
    if (!take_varint(reader, raw)) [[unlikely]]
        return fail("invalid varint");
    if constexpr (std::is_same_v<Value, bool>)
        record.*Member = raw != 0;
    else if constexpr (std::is_same_v<Value, std::int32_t>)
        record.*Member = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)); // low 32 bits
    else
        record.*Member = static_cast<Value>(raw);
    return {};
}

// The target is changed only after the check, so invalid text leaves the old value in place. When
// a field occurs twice, the later text replaces the earlier one.
Status read_text(Reader& reader, std::string& target)
{
    auto bytes = read_delimited(reader);
    FW_TRY(bytes);
    if (!is_valid_utf8(*bytes))
        return fail("invalid string value: data is not UTF-8 encoded");
    target.assign(*bytes);
    return {};
}

template<auto Member>
Status read_string(Reader& reader, OwnerOf<Member>& record, int)
{
    return read_text(reader, record.*Member);
}

template<auto Member>
Status read_bytes(Reader& reader, OwnerOf<Member>& record, int)
{
    auto bytes = read_delimited(reader);
    FW_TRY(bytes);
    // A string_view member borrows from the input, so a record with one must not outlive the bytes
    // it was decoded from; another member type gets its own copy.
    if constexpr (std::is_same_v<ValueOf<Member>, std::string_view>)
        record.*Member = *bytes;
    else
        (record.*Member).assign(*bytes);
    return {};
}

template<auto Member>
Status read_string_list(Reader& reader, OwnerOf<Member>& record, int)
{
    // Repeated fields arrive one element per occurrence, so each call appends one, an empty text
    // included.
    std::string element;
    if (auto read = read_text(reader, element); !read)
        return read;
    (record.*Member).push_back(std::move(element));
    return {};
}

// A later occurrence of a nested message merges into the earlier one.
template<auto Member>
Status read_message(Reader& reader, OwnerOf<Member>& record, int budget)
{
    auto& slot = record.*Member;
    // Created only on the first occurrence. If one part brings a nickname and a second part an id,
    // the result has both; an unconditional emplace would lose the nickname.
    if (!slot)
        slot.emplace();
    return decode_nested(reader, *slot, budget);
}

template<auto Member>
Status read_message_list(Reader& reader, OwnerOf<Member>& record, int budget)
{
    // Unlike a single nested message, each occurrence is a new element, and it joins the list only
    // when it decoded completely.
    typename ValueOf<Member>::value_type element;
    if (auto read = decode_nested(reader, element, budget); !read)
        return read;
    (record.*Member).push_back(std::move(element));
    return {};
}

// On the wire, a map is a repeated message with the key as field 1 and the value as field 2; this
// holds one such entry until it goes into the map.
struct RouteParam {
    std::string key;
    std::string value;
};

// A key that occurs again takes the later value. An entry without a key or value field is stored
// with an empty text in its place.
Status read_route_param(Reader& reader, FetchResult& record, int budget)
{
    RouteParam entry;
    if (auto read = decode_nested(reader, entry, budget); !read)
        return read;
    record.route_params.insert_or_assign(std::move(entry.key), std::move(entry.value));
    return {};
}

constexpr auto Varint = WireType::Varint;
constexpr auto Delimited = WireType::LengthDelimited;

// A table lists only the fields the program reads; others on the wire are skipped. To read another
// one, add a member to the record and a row with its number and wire type. The numbers are fixed
// by the wire format, while the names serve only error texts.
template<>
struct Schema<Text> {
    static constexpr std::string_view name = "Text";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<Text> fields[] = {
        { 1, "key", Delimited, read_string<&Text::key> },
    };
};

template<>
struct Schema<Common> {
    static constexpr std::string_view name = "Common";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<Common> fields[] = {
        { 1, "method", Delimited, read_string<&Common::method> },
        { 2, "msg_id", Varint, read_number<&Common::msg_id> },
        { 3, "room_id", Varint, read_number<&Common::room_id> },
        { 8, "display_text", Delimited, read_message<&Common::display_text> },
    };
};

template<>
struct Schema<Image> {
    static constexpr std::string_view name = "Image";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<Image> fields[] = {
        { 1, "url_list", Delimited, read_string_list<&Image::url_list> },
    };
};

template<>
struct Schema<User> {
    static constexpr std::string_view name = "User";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<User> fields[] = {
        { 1, "id", Varint, read_number<&User::id> },
        { 3, "nickname", Delimited, read_string<&User::nickname> },
        { 9, "avatar_thumb", Delimited, read_message<&User::avatar_thumb> },
        { 11, "avatar_large", Delimited, read_message<&User::avatar_large> },
        { 38, "display_id", Delimited, read_string<&User::display_id> },
    };
};

template<>
struct Schema<Gift> {
    static constexpr std::string_view name = "Gift";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<Gift> fields[] = {
        { 2, "describe", Delimited, read_string<&Gift::describe> },
        { 5, "id", Varint, read_number<&Gift::id> },
        { 11, "kind", Varint, read_number<&Gift::kind> },
        { 12, "diamond_count", Varint, read_number<&Gift::diamond_count> },
        { 16, "name", Delimited, read_string<&Gift::name> },
    };
};

// The payload stays raw and is not checked here, so a damaged inner message does not fail the
// batch around it.
template<>
struct Schema<BaseMsg> {
    static constexpr std::string_view name = "BaseMsg";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<BaseMsg> fields[] = {
        { 1, "method", Delimited, read_string<&BaseMsg::method> },
        { 2, "payload", Delimited, read_bytes<&BaseMsg::payload> },
        { 3, "msg_id", Varint, read_number<&BaseMsg::msg_id> },
    };
};

// A map entry reports failures only as the map field itself.
template<>
struct Schema<RouteParam> {
    static constexpr std::string_view name = "";
    // With this off, bad text in an entry is reported as "FetchResult.route_params: invalid string
    // value: data is not UTF-8 encoded", with no pair for the entry itself.
    static constexpr bool adds_path = false;
    static constexpr FieldRule<RouteParam> fields[] = {
        { 1, "key", Delimited, read_string<&RouteParam::key> },
        { 2, "value", Delimited, read_string<&RouteParam::value> },
    };
};

template<>
struct Schema<FetchResult> {
    static constexpr std::string_view name = "FetchResult";
    static constexpr bool adds_path = true;
    // route_params has a reader of its own because its entries go into a map, which the generic
    // list reader cannot fill.
    static constexpr FieldRule<FetchResult> fields[] = {
        { 1, "messages", Delimited, read_message_list<&FetchResult::messages> },
        { 2, "cursor", Delimited, read_string<&FetchResult::cursor> },
        { 5, "internal_ext", Delimited, read_string<&FetchResult::internal_ext> },
        { 7, "route_params", Delimited, read_route_param },
        { 9, "need_ack", Varint, read_number<&FetchResult::need_ack> },
        { 10, "push_server", Delimited, read_string<&FetchResult::push_server> },
    };
};

// encode_push_frame writes fields 2, 6, 7 and 8 of this same message as literal key bytes, so a
// changed number must be changed there too.
template<>
struct Schema<PushFrame> {
    static constexpr std::string_view name = "PushFrame";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<PushFrame> fields[] = {
        { 1, "seq_id", Varint, read_number<&PushFrame::seq_id> },
        { 2, "log_id", Varint, read_number<&PushFrame::log_id> },
        { 3, "service", Varint, read_number<&PushFrame::service> },
        { 4, "method", Varint, read_number<&PushFrame::method> },
        { 6, "payload_encoding", Delimited, read_string<&PushFrame::payload_encoding> },
        { 7, "payload_type", Delimited, read_string<&PushFrame::payload_type> },
        { 8, "payload", Delimited, read_bytes<&PushFrame::payload> },
    };
};

template<>
struct Schema<ChatMessage> {
    static constexpr std::string_view name = "ChatMessage";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<ChatMessage> fields[] = {
        { 1, "common", Delimited, read_message<&ChatMessage::common> },
        { 2, "user", Delimited, read_message<&ChatMessage::user> },
        { 3, "content", Delimited, read_string<&ChatMessage::content> },
    };
};

template<>
struct Schema<GiftMessage> {
    static constexpr std::string_view name = "GiftMessage";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<GiftMessage> fields[] = {
        { 1, "common", Delimited, read_message<&GiftMessage::common> },
        { 2, "gift_id", Varint, read_number<&GiftMessage::gift_id> },
        { 5, "repeat_count", Varint, read_number<&GiftMessage::repeat_count> },
        { 6, "combo_count", Varint, read_number<&GiftMessage::combo_count> },
        { 7, "user", Delimited, read_message<&GiftMessage::user> },
        { 9, "repeat_end", Varint, read_number<&GiftMessage::repeat_end> },
        { 11, "group_id", Varint, read_number<&GiftMessage::group_id> },
        { 15, "gift", Delimited, read_message<&GiftMessage::gift> },
    };
};

// The user is field 5 here, but 2 in ChatMessage and 7 in GiftMessage, so rows cannot be carried
// over from one table to another.
template<>
struct Schema<LikeMessage> {
    static constexpr std::string_view name = "LikeMessage";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<LikeMessage> fields[] = {
        { 1, "common", Delimited, read_message<&LikeMessage::common> },
        { 2, "count", Varint, read_number<&LikeMessage::count> },
        { 5, "user", Delimited, read_message<&LikeMessage::user> },
    };
};

template<>
struct Schema<RoomUserSeq> {
    static constexpr std::string_view name = "RoomUserSeq";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<RoomUserSeq> fields[] = {
        { 1, "common", Delimited, read_message<&RoomUserSeq::common> },
        { 3, "total", Varint, read_number<&RoomUserSeq::total> },
        { 7, "total_user", Varint, read_number<&RoomUserSeq::total_user> },
    };
};

template<>
struct Schema<SocialMessage> {
    static constexpr std::string_view name = "SocialMessage";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<SocialMessage> fields[] = {
        { 1, "common", Delimited, read_message<&SocialMessage::common> },
        { 2, "user", Delimited, read_message<&SocialMessage::user> },
        { 4, "action", Varint, read_number<&SocialMessage::action> },
    };
};

template<>
struct Schema<Control> {
    static constexpr std::string_view name = "Control";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<Control> fields[] = {
        { 1, "common", Delimited, read_message<&Control::common> },
        { 2, "action", Varint, read_number<&Control::action> },
    };
};

// Fits any message that has its common part in field 1 and its user in field 2, since whatever
// else it holds is skipped.
template<>
struct Schema<UserOnly> {
    static constexpr std::string_view name = "UserOnly";
    static constexpr bool adds_path = true;
    static constexpr FieldRule<UserOnly> fields[] = {
        { 1, "common", Delimited, read_message<&UserOnly::common> },
        { 2, "user", Delimited, read_message<&UserOnly::user> },
    };
};

// Fields may come in any order, and those that never appear keep the value the record was created
// with. The record may be partly filled when an error is returned.
template<class Record>
Status decode_fields(Reader& reader, Record& record, const unsigned char* limit, int budget)
{
    using Table = Schema<Record>;
    while (reader.pos < limit) {
        auto key = read_key(reader);
        FW_TRY(key);
        // A linear search is enough for tables this short.
        auto rule = std::ranges::find(Table::fields, key->number, &FieldRule<Record>::number);
        if (rule == std::end(Table::fields)) {
            // An error from skipping is returned without a pair for this message, as there is no
            // field name to give.
            if (auto skipped = skip_field(reader, *key, budget); !skipped)
                return skipped;
            continue;
        }
        Status read;
        // The wire type is compared before the reader runs, because a reader would take the bytes
        // of another type for its own.
        if (key->wire == rule->wire)
            read = rule->read(reader, record, budget);
        else
            read = fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(key->wire), wire_type_name(rule->wire)));
        if (!read) {
            // Pairs are appended while the calls return, so the innermost one stands first in the
            // path.
            if constexpr (Table::adds_path)
                read.error().path.emplace_back(Table::name, rule->name);
            return read;
        }
    }
    // Takes effect when a field ran past its message: with a length of 3 and inside it a text of 5
    // bytes, the field uses 1 + 1 + 5 = 7 bytes and ends 4 behind the limit. At the top level the
    // limit is the end of the input, which no read can pass.
    if (reader.pos != limit)
        return fail("delimited length exceeded");
    return {};
}

// Empty input is not an error: the loop does not run and the record comes back with its initial
// values, so callers must check the fields they depend on.
template<class Record>
Decoded<Record> decode_top_level(std::string_view bytes)
{
    auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    Reader reader { start, start + bytes.size() };
    Record record;
    FW_TRY(decode_fields(reader, record, reader.end, recursion_budget));
    return record;
}

// The reverse of take_varint: 300 writes 0xAC (its low seven bits, 0x2C, with the continuation
// bit) and then 300 >> 7 = 2. Zero still writes one byte.
void put_varint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The key is a single byte, which works for field numbers up to 15: (15 << 3) | 2 is 0x7A, while
// 16 would need a key of two bytes.
void put_delimited(std::string& out, char key, std::string_view bytes)
{
    out.push_back(key);
    put_varint(out, bytes.size());
    out.append(bytes);
}

} // namespace

// Writes the pairs in path order, so the innermost field is named first and the outermost last,
// just before the description.
std::string DecodeError::text() const
{
    std::string out = "failed to decode Protobuf message: ";
    for (auto const& [message, field] : path)
        out += fmt::format("{}.{}: ", message, field);
    out += description;
    return out;
}

// These wrappers are the way in from outside; the templates and tables behind them stay private to
// this source.
Decoded<PushFrame> decode_push_frame(std::string_view bytes) { return decode_top_level<PushFrame>(bytes); }
Decoded<FetchResult> decode_fetch_result(std::string_view bytes) { return decode_top_level<FetchResult>(bytes); }
Decoded<ChatMessage> decode_chat_message(std::string_view bytes) { return decode_top_level<ChatMessage>(bytes); }
Decoded<GiftMessage> decode_gift_message(std::string_view bytes) { return decode_top_level<GiftMessage>(bytes); }
Decoded<LikeMessage> decode_like_message(std::string_view bytes) { return decode_top_level<LikeMessage>(bytes); }
Decoded<RoomUserSeq> decode_room_user_seq(std::string_view bytes) { return decode_top_level<RoomUserSeq>(bytes); }
Decoded<SocialMessage> decode_social_message(std::string_view bytes) { return decode_top_level<SocialMessage>(bytes); }
Decoded<Control> decode_control(std::string_view bytes) { return decode_top_level<Control>(bytes); }
Decoded<UserOnly> decode_user_only(std::string_view bytes) { return decode_top_level<UserOnly>(bytes); }

// A zero log id and an empty payload are left out, which a Protobuf reader takes as the same
// default values. The fields go out in rising order of their numbers.
std::string encode_push_frame(std::string_view payload_type, std::string payload, std::uint64_t log_id)
{
    std::string out;
    // The 24 spare bytes avoid a second allocation: up to 11 for the log id, 4 for "pb" and 2 for
    // the key and length of a short type leave 7 for the payload's key and length.
    out.reserve(payload.size() + payload_type.size() + 24);
    if (log_id != 0) {
        out.push_back('\x10');
        put_varint(out, log_id);
    }
    put_delimited(out, '\x32', "pb");
    put_delimited(out, '\x3A', payload_type);
    if (!payload.empty())
        put_delimited(out, '\x42', payload);
    return out;
}

// The literal keys stand for fields 1, 4, 5, 8 and 9; 0x2A, for example, is 5 << 3 plus type 2.
// Only the room id is left out when zero, so a room id of 300 begins the message with 08 AC 02.
std::string encode_enter_room(std::uint64_t room_id, std::uint64_t enter_id)
{
    std::string out;
    if (room_id != 0) {
        out.push_back('\x08');
        put_varint(out, room_id);
    }
    out.push_back('\x20');
    put_varint(out, 12); // live_id
    put_delimited(out, '\x2A', "audience");
    out.push_back('\x40');
    // Written even when it is zero, unlike the room id.
    put_varint(out, enter_id);
    put_delimited(out, '\x4A', "0");
    return out;
}

// Field 1 is the room and field 2 the running number: room 300 with number 1 gives 08 AC 02 10 01.
// If both are zero the result is an empty string, which is still a valid message.
std::string encode_heartbeat(std::uint64_t room_id, std::uint64_t heartbeat_number)
{
    std::string out;
    if (room_id != 0) {
        out.push_back('\x08');
        put_varint(out, room_id);
    }
    if (heartbeat_number != 0) {
        out.push_back('\x10');
        put_varint(out, heartbeat_number);
    }
    return out;
}

} // namespace webcast
