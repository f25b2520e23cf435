/*
 * Keeps the latest 1024 sent events in one process-wide queue under a mutex, each with its payload
 * and a wall-clock time. Readers get a copy of the queue as a JSON array.
 */
#include "shell/event_record.hpp"

#include <chrono>
#include <deque>
#include <mutex>

namespace {

constexpr std::size_t kept_events = 1024;

std::mutex record_lock;
std::deque<nlohmann::ordered_json> record;

}

void record_sent_event(const std::string& event, const std::string& payload_json)
{
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["event"] = event;
    // With exceptions turned off, text that is not valid JSON gives a discarded value instead of a
    // throw.
    entry["payload"] = nlohmann::ordered_json::parse(payload_json, nullptr, false);
    entry["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::lock_guard guard(record_lock);
    record.push_back(std::move(entry));
    if (record.size() > kept_events)
        record.pop_front();
}

nlohmann::ordered_json sent_events()
{
    std::lock_guard guard(record_lock);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : record)
        list.push_back(entry);
    return list;
}
