#pragma once
// The line's recent events as core-state.json keeps them.
#include "base/json.hpp"

#include <deque>

struct RecentEventEntry;

Json recent_events_json(const std::deque<RecentEventEntry>& events);
std::deque<RecentEventEntry> recent_events_from_json(const Json& events);
