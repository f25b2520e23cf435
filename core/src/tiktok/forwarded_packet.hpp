#pragma once
// Packets that the desktop program captured from the live page (`live.wvPacket`):
// a push frame or a fetch result, maybe gzip data, turned into line events once each.
#include "tiktok/live_event.hpp"
#include "tiktok/webcast_proto.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

inline constexpr std::size_t seen_set_bound = 2048;

// The keys of the forwarded messages a line has handled, oldest forgotten first.
// Owned by the line's engine and touched only on the line thread.
struct SeenSet {
    SeenSet();
    std::vector<std::string> ring; // exactly `seen_set_bound` slots from the first key on
    std::size_t head = 0;          // the oldest key
    std::size_t count = 0;
    std::unordered_set<std::string> keys;

    void clear();
};

// True when the key was new and has been added.
bool seen_set_insert(SeenSet& seen, std::string key);

// The key of a message that is not a gift: method and the first non-zero id, or a digest.
std::string event_dedupe_key(const webcast::BaseMsg& message, const std::optional<webcast::Common>& common);

// The key of any decoded room message: gifts by their streak position as well, so each
// step of a streak counts once; other messages by event_dedupe_key.
std::string room_message_key(const webcast::BaseMsg& message, const std::variant<webcast::ChatMessage, webcast::GiftMessage,
    webcast::LikeMessage, webcast::UserOnly, webcast::SocialMessage, webcast::Control, webcast::RoomUserSeq>& decoded);

struct ForwardedEvents {
    std::optional<std::string> room_id; // the first positive room id of the packet
    std::vector<LiveEvent> events;      // generation 0: the caller tags them with the sid
};

// Nothing when the bytes are no recognisable live-room packet.
std::optional<ForwardedEvents> decode_forwarded_packet(std::string_view bytes, SeenSet& seen);

// Standard Base64 with "=" padding required, nothing outside the alphabet, spare bits zero.
std::optional<std::string> decode_base64_standard(std::string_view text);

// The `b64` text of `live.wvPacket`: trimmed, decoded, then as decode_forwarded_packet.
std::optional<ForwardedEvents> decode_forwarded_text(std::string_view b64, SeenSet& seen);
