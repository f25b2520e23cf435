#pragma once
// The state a line thread owns and lends to every job. Only that thread touches it.
#include "lines/line.hpp"

#include <cstdint>
#include <memory>

struct LineEngine {
    std::uint32_t id = 0;
    std::uint16_t port = 0;
    Json settings = Json::object(); // core.json over its defaults
    std::shared_ptr<LineShared> shared;
    CommandSender self;                  // posts to this very line, to run after the current message
    std::shared_ptr<EventChannel> events; // handed to the tasks that produce live events
    bool core_state_save_pending = false;
};
