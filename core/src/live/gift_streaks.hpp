#pragma once
// A gift event of the room: only the gifts new since the streak's previous event
// count, with their coin value.
#include "base/json.hpp"
#include "tiktok/live_event.hpp"

#include <cstdint>
#include <string>

struct LineEngine;

void handle_gift_event(LineEngine& engine, const EventUser& user, const GiftData& gift_data);

// The whole count of a number: 1 when it is no number, else at least 1, cut towards
// zero and saturated at the largest signed 64-bit value.
std::int64_t whole_count(double value);
// a × b without overflow: the largest signed 64-bit value when the product passes it.
std::int64_t saturated_product(std::int64_t a, std::int64_t b);
// The streak a gift belongs to: its group, or (without one) its viewer and gift.
std::string streak_key(std::int64_t group_id, const std::string& unique_id, const std::string& gift_id);
