#pragma once
// One TikTok event handed to a line thread. Filled in by the live-room client.
#include <cstdint>
#include <string>
#include <variant>

struct EventUser {
    std::string unique_id;
    std::string nickname;
    std::string avatar;
    std::uint64_t id = 0;
};

struct LiveEvent {
    enum class Kind { Chat, Join, Like, Follow, Share, Gift, ViewerCount, LiveEnded, Disconnected };
    Kind kind = Kind::Disconnected;
    EventUser user;
    std::string text;
};
