/*
 * Turns the reply to a body request into a message for the line's core. handle_captured_response
 * gives the reply to captured_item, which unwraps the body and picks a reading by the request's
 * address. Packet bodies go on as base64 without being parsed, while room and gift bodies are
 * parsed as JSON first. A reply that failed, cannot be parsed or has nothing to tell ends as an
 * empty optional, and then nothing is forwarded. The JSON helpers give null or empty values for
 * absent parts, so the readers can follow a path without checking each step.
 */
#include "ttview/captured_response.hpp"

#include "ttview/capture_forwarding.hpp"

#include <array>

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A missing key or a non-object gives a shared null, so calls can be nested. The result may refer
// into `value`, which must outlive it.
const Json& member(const Json& value, const char* key)
{
    static const Json none;
    if (!value.is_object())
        return none;
    auto found = value.find(key);
    return found == value.end() ? none : *found;
}

std::string text_of(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Only a JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> integer_of(const Json& value)
{
    // The library counts unsigned numbers as integers too, so this test comes first: 2^63 would
    // otherwise turn negative in the conversion below.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// Bad base64 and bad JSON both come back as a discarded value, so the caller needs only one check.
Json parse_body(const std::string& body, bool base64)
{
    if (!base64)
        return Json::parse(body, nullptr, false);
    auto bytes = base64_decode(body);
    if (!bytes)
        return Json(Json::value_t::discarded);
    return Json::parse(*bytes, nullptr, false);
}

CapturedItem state_item(Json params)
{
    return CapturedItem { "live.wvState", std::move(params) };
}

std::optional<CapturedItem> user_room_item(const Json& body)
{
    const Json& data = member(body, "data");
    std::string room = text_of(member(member(data, "user"), "roomId"));
    // The live room's own status wins; the user's is read only when that one is absent or not an
    // integer.
    auto status = integer_of(member(member(data, "liveRoom"), "status"));
    if (!status)
        status = integer_of(member(member(data, "user"), "status"));
    // Comes before the room id, so a reply with status 4 and an id still reports offline. An empty
    // optional does not equal 4.
    if (status == 4)
        return state_item({ { "offline", true } });
    if (!room.empty() && room != "0")
        return state_item({ { "roomId", room } });
    return std::nullopt;
}

std::optional<CapturedItem> room_enter_item(const Json& body)
{
    std::int64_t code = integer_of(member(body, "status_code")).value_or(0);
    // These codes reach the core as a needed login. Any other non-zero code gives nothing, and a
    // missing one has counted as 0.
    if (code == 10008 || code == 4003110 || code == 4003182)
        return state_item({ { "needLogin", true }, { "code", code } });
    if (code != 0)
        return std::nullopt;
    const Json& data = member(body, "data");
    auto status = integer_of(member(data, "status"));
    std::string room = text_of(member(data, "id_str"));
    std::int64_t viewers = integer_of(member(data, "user_count")).value_or(0);
    if (status == 4)
        return state_item({ { "offline", true } });
    if (!room.empty() && room != "0")
        return state_item({ { "roomId", room }, { "viewerCount", viewers } });
    return std::nullopt;
}

}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        // The step through uint8_t keeps bytes from 0x80 up from being sign-extended over the rest
        // of the group.
        std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[at])) << 16) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 8)
            | std::uint8_t(bytes[at + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(alphabet[(group >> shift) & 63]);
    }
    std::size_t rest = bytes.size() - at;
    if (rest > 0) {
        // One or two bytes are left and go to the top of the group. "Hi" (0x48 0x69) makes
        // 0x486900, whose sextets 18, 6 and 36 give "SGk", then one "=".
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[at])) << 16;
        if (rest == 2)
            group |= std::uint32_t(std::uint8_t(bytes[at + 1])) << 8;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    static const std::array<int, 256> values = [] {
        std::array<int, 256> table {};
        table.fill(-1);
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return table;
    }();
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        int padding = 0;
        // Padding counts only at the end of the last group; an "=" elsewhere has no table value
        // and makes the decoding fail. "SGk=" has padding 1 and gives two bytes.
        if (last && text[at + 3] == '=')
            padding = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int value = 0;
            if (i >= 4 - static_cast<std::size_t>(padding)) {
                value = 0;
            } else {
                value = values[static_cast<unsigned char>(text[at + i])];
                if (value < 0)
                    return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<char>((group >> 16) & 255));
        if (padding < 2)
            out.push_back(static_cast<char>((group >> 8) & 255));
        if (padding < 1)
            out.push_back(static_cast<char>(group & 255));
    }
    return out;
}

std::optional<CapturedItem> captured_item(std::string_view address, bool failed, std::string_view result)
{
    if (failed || result.empty())
        return std::nullopt;
    Json reply = Json::parse(result, nullptr, false);
    if (reply.is_discarded())
        return std::nullopt;
    std::string body = text_of(member(reply, "body"));
    const Json& encoded = member(reply, "base64Encoded");
    bool base64 = encoded.is_boolean() && encoded.get<bool>();

    // Packets branch off before the JSON parsing below. A body already in base64 is passed on as
    // it came, without a decoding check.
    if (address.find("/webcast/im/fetch") != std::string_view::npos) {
        std::string packet = base64 ? body : base64_encode(body);
        if (packet.empty())
            return std::nullopt;
        return CapturedItem { "live.wvPacket", { { "b64", std::move(packet) } } };
    }
    bool room = address.find("/api-live/user/room") != std::string_view::npos;
    bool enter = !room && address.find("/webcast/room/enter") != std::string_view::npos;
    bool gifts = !room && !enter && address.find("/webcast/gift/list") != std::string_view::npos;
    if (!room && !enter && !gifts)
        return std::nullopt;
    Json parsed = parse_body(body, base64);
    if (parsed.is_discarded())
        return std::nullopt;
    if (room)
        return user_room_item(parsed);
    if (enter)
        return room_enter_item(parsed);
    return CapturedItem { "live.wvGifts", { { "data", std::move(parsed) } } };
}

void handle_captured_response(const CaptureBodyRequest& request, bool failed, std::string_view result)
{
    if (auto item = captured_item(request.address, failed, result))
        forward_capture_to_core(request.line, item->method, std::move(item->params));
}
