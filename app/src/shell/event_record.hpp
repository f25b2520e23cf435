#pragma once
// Test builds only: the events sent to the page, newest last, so a test can see
// what was sent before the page listened. Bounded; the oldest go first.
#include <nlohmann/json.hpp>

#include <string>

void record_sent_event(const std::string& event, const std::string& payload_json);
// [{event, payload, at}] with `at` in ms since 1970.
nlohmann::ordered_json sent_events();
