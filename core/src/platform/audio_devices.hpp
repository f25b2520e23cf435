#pragma once
// The machine's audio output devices as the sound server names them (pactl's sink
// descriptions), cached for the whole process for 30 s.
#include "base/task.hpp"

#include <string>
#include <string_view>
#include <vector>

// Never fails: without pactl or a sound server the list is empty (or the last one
// listed). Callers that find the cache stale while a query runs wait for that query.
asio::awaitable<std::vector<std::string>> list_audio_devices();

// The sink descriptions of `pactl --format=json list sinks`; nothing when the text is not that JSON.
std::optional<std::vector<std::string>> sink_names_from_json(std::string_view output);
// The Description lines of the text form of `pactl list sinks`.
std::vector<std::string> sink_names_from_text(std::string_view output);
