/*
 * Turns a captured packet into line events, letting a repeated room message through only once
 * while its key is remembered. Text is trimmed and decoded from Base64, gzip data is inflated, and
 * the bytes are then read as a push frame around a fetch result or as a bare fetch result. Each
 * message that decodes gets a key, which is checked against the caller's SeenSet before an event
 * is made. That set pairs a ring in order of arrival with a hash set for lookup, so both must
 * change together.
 */
#include "base/utf8.hpp"
#include "tiktok/forwarded_packet.hpp"

#include "base/text.hpp"
#include "tiktok/gunzip.hpp"
#include "tiktok/push_events.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

using namespace webcast;

SeenSet::SeenSet() = default;

void SeenSet::clear()
{
    // The slots are emptied but not removed, so the next insert finds a ring of full size and
    // skips the allocation.
    for (auto& slot : ring)
        slot.clear();
    head = 0;
    count = 0;
    keys.clear();
}

// Forgets by first arrival: a repeated key is refused without moving it, so a message that keeps
// coming back still ages out of the ring.
bool seen_set_insert(SeenSet& seen, std::string key)
{
    if (seen.keys.contains(key))
        return false;
    // Two sets per line: made at the first key, a line that never goes live never pays
    // for their slots.
    if (seen.ring.empty()) {
        seen.ring.resize(seen_set_bound);
        seen.keys.reserve(seen_set_bound);
    }
    // A full ring gives up its oldest key first. With head 0 and count 2048, slot 0 is freed, head
    // becomes 1 and count 2047, so tail is (1 + 2047) % 2048 = 0, the slot just freed. The hash
    // set entry must go before the slot is cleared, because the slot holds the text to erase.
    if (seen.count == seen_set_bound) {
        seen.keys.erase(seen.ring[seen.head]);
        seen.ring[seen.head].clear();
        seen.head = (seen.head + 1) % seen_set_bound;
        --seen.count;
    }
    std::size_t tail = (seen.head + seen.count) % seen_set_bound;
    // The ring takes a copy, as it needs the text later to evict the key; only then may the key be
    // moved into the hash set.
    seen.ring[tail] = key;
    seen.keys.insert(std::move(key));
    ++seen.count;
    return true;
}

namespace {

std::string sha256_hex(std::string_view method, std::string_view payload)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const unsigned char zero = 0;
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, method.data(), method.size());
    // The zero byte marks where the method ends; without it "ab" + "c" and "a" + "bc" would give
    // the same digest.
    EVP_DigestUpdate(context, &zero, 1);
    EVP_DigestUpdate(context, payload.data(), payload.size());
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int index = 0; index < length; ++index)
        hex += fmt::format("{:02x}", digest[index]);
    return hex;
}

// The count and the end flag are part of the key, so "gift:7:5655:0:3:0" and "gift:7:5655:0:3:1"
// are two messages although id, gift and group agree. Unlike event_dedupe_key, this prefers the id
// of the common part to that of the message.
std::string gift_key(const BaseMsg& message, const GiftMessage& gift)
{
    std::int64_t id = gift.common ? gift.common->msg_id : message.msg_id;
    auto key = fmt::format("gift:{}:{}:{}:{}:{}", id, gift.gift_id, gift.group_id, gift.repeat_count, gift.repeat_end);
    // Without an id the numbers hold no sender: two viewers' equal gifts would be one.
    if (id == 0)
        key += ":" + sha256_hex(message.method, message.payload);
    return key;
}

// Either a fetch result that names messages of the room, or one that looks like a first fetch.
bool looks_like_room_batch(const FetchResult& fetch)
{
    for (auto const& message : fetch.messages)
        if (message.method.starts_with("Webcast") || message.method.starts_with("Room"))
            return true;
    return !fetch.cursor.empty() && (fetch.push_server.starts_with("wss://") || !fetch.internal_ext.empty());
}

std::optional<FetchResult> accepted_fetch_result(std::string_view bytes)
{
    // The frame reading is tried first. If any step of it fails, the same bytes are read again as
    // a bare fetch result, so a failure here does not yet reject the packet.
    if (auto frame = decode_push_frame(bytes); frame && !frame->payload.empty()) {
        std::string inflated;
        if (auto payload = gunzip_view(frame->payload, inflated)) {
            if (auto fetch = decode_fetch_result(*payload); fetch && looks_like_room_batch(*fetch))
                return std::move(*fetch);
        }
    }
    if (auto fetch = decode_fetch_result(bytes); fetch && looks_like_room_batch(*fetch))
        return std::move(*fetch);
    return std::nullopt;
}

} // namespace

// The method stays in the key, so equal ids under different methods do not clash. When neither
// place has an id, two messages with the same method and payload count as one.
std::string event_dedupe_key(const BaseMsg& message, const std::optional<Common>& common)
{
    std::int64_t id = message.msg_id;
    if (id == 0 && common)
        id = common->msg_id;
    if (id != 0)
        return fmt::format("{}:{}", message.method, id);
    return fmt::format("{}:{}", message.method, sha256_hex(message.method, message.payload));
}

std::string room_message_key(const BaseMsg& message, const RoomMessage& decoded)
{
    if (auto* gift = std::get_if<GiftMessage>(&decoded))
        return gift_key(message, *gift);
    return event_dedupe_key(message, room_message_common(decoded));
}

// An empty optional means the bytes were not recognised; a recognised packet with nothing new
// gives a result whose event list is empty. The seen set changes only after the packet has been
// accepted.
std::optional<ForwardedEvents> decode_forwarded_packet(std::string_view bytes, SeenSet& seen)
{
    if (bytes.empty())
        return std::nullopt;
    auto inflated = gunzip_if_needed(bytes);
    if (!inflated)
        return std::nullopt;
    auto fetch = accepted_fetch_result(*inflated);
    if (!fetch)
        return std::nullopt;

    ForwardedEvents out;
    for (auto const& message : fetch->messages) {
        // One message that does not decode is passed over, and the rest of the packet still
        // counts.
        auto decoded = decode_room_message(message);
        if (!decoded)
            continue;
        auto const& common = room_message_common(*decoded);
        // Read before the check for repeats, so a packet of nothing but known messages still names
        // its room.
        if (!out.room_id && common && common->room_id > 0)
            out.room_id = std::to_string(common->room_id);
        auto* control = std::get_if<Control>(&*decoded);
        // Control messages that do not end the live are dropped before they get a key, so they
        // take no slot in the seen set.
        if (control && !ends_live(*decoded))
            continue;
        // The key is recorded even if the message later yields no event. Messages after the one
        // that ends the live are never reached and leave no key.
        bool fresh = seen_set_insert(seen, room_message_key(message, *decoded));
        if (control) {
            out.events.push_back(LiveEvent::bare(LiveEvent::Kind::LiveEnded)); // even when seen before
            break;
        }
        if (!fresh)
            continue;
        if (auto event = live_event_from_room_message(*decoded))
            out.events.push_back(std::move(*event));
    }
    return out;
}

std::optional<std::string> decode_base64_standard(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t start = 0; start < text.size(); start += 4) {
        // Padding is accepted only in the last group and only as its third or fourth symbol. Empty
        // text passes the length test, skips the loop and gives an empty string, which
        // decode_forwarded_packet then refuses.
        bool last = start + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int index = 0; index < 4; ++index) {
            char symbol = text[start + index];
            if (symbol == '=' && last && index >= 2) {
                values[index] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) // a symbol after "="
                return std::nullopt;
            values[index] = base64_symbol_value(symbol);
            if (values[index] < 0)
                return std::nullopt;
        }
        // Four 6-bit values form 24 bits. "QQ==" gives 0x410000: the low 16 bits are zero and one
        // byte, "A", comes out. "QR==" gives 0x411000, whose spare bits are set, so it is refused;
        // otherwise two texts could stand for the same byte.
        std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
            return std::nullopt; // spare bits of the last symbol must be zero
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2)
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

std::optional<ForwardedEvents> decode_forwarded_text(std::string_view b64, SeenSet& seen)
{
    auto bytes = decode_base64_standard(trim_unicode_space(b64));
    if (!bytes)
        return std::nullopt;
    return decode_forwarded_packet(*bytes, seen);
}
