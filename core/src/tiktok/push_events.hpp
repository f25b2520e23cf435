#pragma once
// Turns the live room's messages into line events. Shared by the push connection
// (events go straight to the line's channel) and the forwarded packets (collected).
#include "tiktok/live_event.hpp"
#include "tiktok/webcast_proto.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

// One decoded room message of the seven kinds the core reads.
using RoomMessage = std::variant<webcast::ChatMessage, webcast::GiftMessage, webcast::LikeMessage, webcast::UserOnly,
    webcast::SocialMessage, webcast::Control, webcast::RoomUserSeq>;

// Nothing for a method the core does not read, or a payload that does not decode.
std::optional<RoomMessage> decode_room_message(const webcast::BaseMsg& message);

const std::optional<webcast::Common>& room_message_common(const RoomMessage& message);

// A control message whose action is 3 or 4: the live is over.
bool ends_live(const RoomMessage& message);

EventUser event_user_from_proto(const std::optional<webcast::User>& user);

// The gift data of a Gift event; completes the gift through the gift table.
GiftData gift_data_of(const webcast::GiftMessage& message);

// The event of one message, or nothing (a social message that is neither follow nor share,
// a control message that does not end the live). Generation 0: the caller tags it.
std::optional<LiveEvent> live_event_from_room_message(const RoomMessage& message);

// The events of one batch in order, tagged with `generation` and with the key by which
// the line knows a message it has handled. A control message that ends the live ends the
// batch: `LiveEnded` is its last event and the rest was not looked at.
struct PushBatch {
    std::vector<LiveEvent> events;
    bool ended_live = false;
};
PushBatch collect_push_events(const std::vector<webcast::BaseMsg>& messages, std::uint64_t generation);
