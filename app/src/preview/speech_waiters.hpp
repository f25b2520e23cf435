#pragma once
// The speech items that wait for the overlay's end report, by speech id.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

using Json = nlohmann::ordered_json;

struct SpeechEndSlot;

// Registers the id (an older waiter of the same id is dropped) and gives its slot.
std::shared_ptr<SpeechEndSlot> add_speech_waiter(std::uint64_t id);
// Hands the report to the id's waiter and removes it; false when none waits.
bool deliver_speech_end(std::uint64_t id, Json report);
void remove_speech_waiter(std::uint64_t id);
// The report, or nothing when the limit passed or the waiter was dropped.
asio::awaitable<std::optional<Json>> wait_speech_end(std::shared_ptr<SpeechEndSlot> slot,
                                                     std::chrono::steady_clock::duration limit);
