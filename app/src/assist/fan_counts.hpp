#pragma once
// Counting one live event into the fan book of its channel.
#include "assist/assist_state.hpp"

#include <string_view>

struct FanEventArgs {
    std::string_view channel;
    const Json& event;
    const std::string& key;
};

// The state is locked by the caller. True when the reader is switched on.
bool record_fan_event(const FanEventArgs& args, AssistState& state);
void add_to_total(Json& user, std::string_view total, double amount);
