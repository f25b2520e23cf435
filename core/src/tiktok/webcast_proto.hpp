#pragma once
// The live room's protobuf messages: only the fields the core reads, our own
// small wire codec (a general library would not give these exact error texts).
// Byte strings are held in std::string and records own what they hold, except the
// push frame's payload, a view into the decoded input (frames are decoded and their
// payload read in one step, and a frame's payload is most of its bytes).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webcast {

struct PushFrame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::uint64_t service = 0;
    std::uint64_t method = 0;
    std::string payload_encoding;
    std::string payload_type;
    std::string_view payload; // bytes, borrowed from the decoded input
};

struct BaseMsg {
    std::string method;
    std::string payload; // bytes
    std::int64_t msg_id = 0;
};

struct FetchResult {
    std::vector<BaseMsg> messages;
    std::string cursor;
    std::string internal_ext;
    std::map<std::string, std::string> route_params;
    bool need_ack = false;
    std::string push_server;
};

struct Text {
    std::string key;
};

struct Common {
    std::string method;
    std::int64_t msg_id = 0;
    std::int64_t room_id = 0;
    std::optional<Text> display_text;
};

struct Image {
    std::vector<std::string> url_list;
};

struct User {
    std::uint64_t id = 0;
    std::string nickname;
    std::optional<Image> avatar_thumb;
    std::optional<Image> avatar_large;
    std::string display_id;
};

struct ChatMessage {
    std::optional<Common> common;
    std::optional<User> user;
    std::string content;
};

struct Gift {
    std::string describe;
    std::int64_t id = 0;
    std::int32_t kind = 0;
    std::int32_t diamond_count = 0;
    std::string name;
};

struct GiftMessage {
    std::optional<Common> common;
    std::int64_t gift_id = 0;
    std::int32_t repeat_count = 0;
    std::int32_t combo_count = 0;
    std::optional<User> user;
    std::int32_t repeat_end = 0;
    std::int64_t group_id = 0;
    std::optional<Gift> gift;
};

struct LikeMessage {
    std::optional<Common> common;
    std::int32_t count = 0;
    std::optional<User> user;
};

struct RoomUserSeq {
    std::optional<Common> common;
    std::int64_t total = 0;
    std::int64_t total_user = 0;
};

struct SocialMessage {
    std::optional<Common> common;
    std::optional<User> user;
    std::uint64_t action = 0;
};

struct Control {
    std::optional<Common> common;
    std::int32_t action = 0;
};

struct UserOnly {
    std::optional<Common> common;
    std::optional<User> user;
};

// Why a decode failed, and the (message, field) pairs it passed through, innermost first.
struct DecodeError {
    std::string description;
    std::vector<std::pair<std::string_view, std::string_view>> path;

    // "failed to decode Protobuf message: User.id: ChatMessage.user: invalid wire type: ..."
    std::string text() const;
};

template<class Record>
using Decoded = std::expected<Record, DecodeError>;

// Each reads the whole input; the input is only borrowed (and the push frame's payload
// points into it).
Decoded<PushFrame> decode_push_frame(std::string_view bytes);
Decoded<FetchResult> decode_fetch_result(std::string_view bytes);
Decoded<ChatMessage> decode_chat_message(std::string_view bytes);
Decoded<GiftMessage> decode_gift_message(std::string_view bytes);
Decoded<LikeMessage> decode_like_message(std::string_view bytes);
Decoded<RoomUserSeq> decode_room_user_seq(std::string_view bytes);
Decoded<SocialMessage> decode_social_message(std::string_view bytes);
Decoded<Control> decode_control(std::string_view bytes);
Decoded<UserOnly> decode_user_only(std::string_view bytes);

// One push frame as sent: log_id (when not 0), "pb", payload_type, payload (when not empty).
std::string encode_push_frame(std::string_view payload_type, std::string payload, std::uint64_t log_id);

// The "im_enter_room" payload; room_id 0 leaves its field out.
std::string encode_enter_room(std::uint64_t room_id, std::uint64_t enter_id);

// The "hb" payload; each field is left out when it is 0.
std::string encode_heartbeat(std::uint64_t room_id, std::uint64_t heartbeat_number);

} // namespace webcast
