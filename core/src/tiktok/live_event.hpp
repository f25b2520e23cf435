#pragma once
// One TikTok event handed to a line thread, from the line's own push connection
// or from a packet that the desktop program captured.
#include "tiktok/webcast_proto.hpp"

#include <cstdint>
#include <string>

// The viewer behind an event. Any of the three may be empty; there is no numeric id.
struct EventUser {
    std::string nickname;
    std::string unique_id;
    std::string avatar; // an image address
};

// A gift as the room sent it, its details completed from the gift list.
struct GiftData {
    std::int64_t gift_id = 0;  // the message's, else the details' own
    std::int64_t group_id = 0; // 0: the gift names no streak of its own
    std::int32_t repeat_count = 0;
    std::int32_t combo_count = 0;
    std::int32_t repeat_end = 0;
    webcast::Gift gift;
};

struct LiveEvent {
    enum class Kind { Chat, Join, Like, Follow, Share, Gift, ViewerCount, LiveEnded, Disconnected };

    Kind kind = Kind::Disconnected;
    // The connection generation (the `sid`) of the connection or capture that produced
    // the event; the line drops events of any generation but its current one.
    std::uint64_t generation = 0;
    // The room message it came from, as the line recognises a message it has handled;
    // set for the events of the line's own connection, empty otherwise.
    std::string message_key;
    EventUser user;      // Chat, Join, Like, Follow, Share, Gift
    std::string text;    // Chat: the comment as written
    std::int64_t count = 0; // Like: likes in this message; ViewerCount: viewers
    GiftData gift_data;     // Gift

    static LiveEvent chat(EventUser user, std::string text)
    {
        LiveEvent event;
        event.kind = Kind::Chat;
        event.user = std::move(user);
        event.text = std::move(text);
        return event;
    }
    static LiveEvent with_user(Kind kind, EventUser user)
    {
        LiveEvent event;
        event.kind = kind;
        event.user = std::move(user);
        return event;
    }
    static LiveEvent like(EventUser user, std::int64_t count)
    {
        LiveEvent event = with_user(Kind::Like, std::move(user));
        event.count = count;
        return event;
    }
    static LiveEvent gift(EventUser user, GiftData gift_data)
    {
        LiveEvent event = with_user(Kind::Gift, std::move(user));
        event.gift_data = std::move(gift_data);
        return event;
    }
    static LiveEvent viewer_count(std::int64_t count)
    {
        LiveEvent event;
        event.kind = Kind::ViewerCount;
        event.count = count;
        return event;
    }
    static LiveEvent bare(Kind kind)
    {
        LiveEvent event;
        event.kind = kind;
        return event;
    }
};
