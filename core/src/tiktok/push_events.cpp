/*
 * Decodes raw room messages into typed records and turns those into events for the line.
 * `collect_push_events` runs the whole path over a batch: `decode_room_message` picks a decoder by
 * method name, `live_event_from_room_message` visits the record with `EventOf`, and the resulting
 * event is stamped with generation and key. `ends_live` then decides whether the batch stops
 * there. No state is kept between calls, and a message that does not decode or gives no event is
 * passed over without an error.
 */
#include "tiktok/push_events.hpp"

#include "base/text.hpp"
#include "tiktok/forwarded_packet.hpp"
#include "tiktok/gift_table.hpp"

using namespace webcast;

namespace {

// The variant's alternative follows from `Record`, which works because its kinds are distinct
// types. `decoded` is taken by value so the record can be moved out.
template<class Record>
std::optional<RoomMessage> as_room_message(Decoded<Record> decoded)
{
    if (!decoded)
        return std::nullopt;
    return RoomMessage(std::move(*decoded));
}

// Gives an empty string both for no image and for an image without URLs, so the caller has one
// thing to test.
std::string first_url(const std::optional<Image>& image)
{
    if (image && !image->url_list.empty())
        return image->url_list.front();
    return {};
}

} // namespace

std::optional<RoomMessage> decode_room_message(const BaseMsg& message)
{
    std::string_view method = message.method;
    std::string_view payload = message.payload;
    if (method == "WebcastChatMessage")
        return as_room_message(decode_chat_message(payload));
    if (method == "WebcastGiftMessage")
        return as_room_message(decode_gift_message(payload));
    if (method == "WebcastLikeMessage")
        return as_room_message(decode_like_message(payload));
    if (method == "WebcastMemberMessage")
        return as_room_message(decode_user_only(payload));
    if (method == "WebcastSocialMessage")
        return as_room_message(decode_social_message(payload));
    if (method == "WebcastControlMessage")
        return as_room_message(decode_control(payload));
    if (method == "WebcastRoomUserSeqMessage")
        return as_room_message(decode_room_user_seq(payload));
    return std::nullopt;
}

const std::optional<Common>& room_message_common(const RoomMessage& message)
{
    // The reference points into `message` and must not outlive it. The lambda spells out its
    // return type because plain deduction would copy the field and leave the reference dangling.
    return std::visit([](auto const& decoded) -> const std::optional<Common>& { return decoded.common; }, message);
}

bool ends_live(const RoomMessage& message)
{
    auto* control = std::get_if<Control>(&message);
    return control && (control->action == 3 || control->action == 4);
}

EventUser event_user_from_proto(const std::optional<User>& user)
{
    EventUser out;
    if (!user)
        return out;
    // The unique id is settled first because the nickname falls back to it. With no display id, no
    // nickname and id 42, both become "u_42"; with id 0 as well, both stay empty.
    if (!user->display_id.empty())
        out.unique_id = user->display_id;
    else if (user->id != 0)
        out.unique_id = "u_" + std::to_string(user->id);
    out.nickname = user->nickname.empty() ? out.unique_id : user->nickname;
    out.avatar = first_url(user->avatar_large);
    if (out.avatar.empty())
        out.avatar = first_url(user->avatar_thumb);
    return out;
}

GiftData gift_data_of(const GiftMessage& message)
{
    // Some senders leave the message's own gift id out and name the gift only in its details.
    std::int64_t gift_id = message.gift_id != 0 ? message.gift_id : (message.gift ? message.gift->id : 0);
    return GiftData {
        .gift_id = gift_id,
        .group_id = message.group_id,
        .repeat_count = message.repeat_count,
        .combo_count = message.combo_count,
        .repeat_end = message.repeat_end,
        .gift = fill_gift_details(gift_id, message.gift.value_or(Gift {})),
    };
}

namespace {

// `std::visit` needs a call for every alternative of `RoomMessage`, all with the same return type,
// so a new kind there needs an overload here.
struct EventOf {
    std::optional<LiveEvent> operator()(const ChatMessage& message) const
    {
        return LiveEvent::chat(event_user_from_proto(message.user), message.content);
    }
    std::optional<LiveEvent> operator()(const GiftMessage& message) const
    {
        return LiveEvent::gift(event_user_from_proto(message.user), gift_data_of(message));
    }
    std::optional<LiveEvent> operator()(const LikeMessage& message) const
    {
        return LiveEvent::like(event_user_from_proto(message.user), message.count);
    }
    std::optional<LiveEvent> operator()(const UserOnly& message) const
    {
        return LiveEvent::with_user(LiveEvent::Kind::Join, event_user_from_proto(message.user));
    }
    std::optional<LiveEvent> operator()(const SocialMessage& message) const
    {
        std::string display;
        if (message.common && message.common->display_text)
            display = to_lower_unicode(message.common->display_text->key);
        // Follow is tested before share, so a key containing "share" with action 1 still gives a
        // Follow. The action counts even when there is no display text.
        if (display.find("follow") != std::string::npos || message.action == 1)
            return LiveEvent::with_user(LiveEvent::Kind::Follow, event_user_from_proto(message.user));
        if (display.find("share") != std::string::npos || message.action == 3)
            return LiveEvent::with_user(LiveEvent::Kind::Share, event_user_from_proto(message.user));
        return std::nullopt;
    }
    std::optional<LiveEvent> operator()(const Control& message) const
    {
        // Keep these values equal to those in `ends_live`: `collect_push_events` relies on both to
        // make `LiveEnded` the last event of an ended batch.
        if (message.action == 3 || message.action == 4)
            return LiveEvent::bare(LiveEvent::Kind::LiveEnded);
        return std::nullopt;
    }
    std::optional<LiveEvent> operator()(const RoomUserSeq& message) const
    {
        // A total of 0 with a `total_user` of 1500 reports 1500.
        return LiveEvent::viewer_count(message.total > 0 ? message.total : message.total_user);
    }
};

} // namespace

std::optional<LiveEvent> live_event_from_room_message(const RoomMessage& message)
{
    return std::visit(EventOf {}, message);
}

PushBatch collect_push_events(const std::vector<BaseMsg>& messages, std::uint64_t generation)
{
    PushBatch batch;
    for (auto const& message : messages) {
        auto decoded = decode_room_message(message);
        if (!decoded)
            continue;
        if (auto event = live_event_from_room_message(*decoded)) {
            event->generation = generation;
            event->message_key = room_message_key(message, *decoded);
            batch.events.push_back(std::move(*event));
        }
        // Checked after the push so the ending event itself is kept: chat, control 3, gift gives
        // two events.
        if (ends_live(*decoded)) {
            batch.ended_live = true;
            break;
        }
    }
    return batch;
}
