#pragma once
#include "lines/line.hpp"
#include "runtime/core_settings.hpp"
#include "tiktok/event_sender.hpp"

#include <memory>

class LineWiring;

// The body of the thread "line-N": reads core.json, then handles messages until Stop.
void run_line_thread(CommandSender commands, std::shared_ptr<LineShared> shared, std::shared_ptr<EventChannel> events,
    std::uint32_t id, std::uint16_t port, const LineSettings& settings, std::shared_ptr<const LineWiring> wiring);
