#pragma once
// Reading one text aloud on one line: through the line's game window (the
// program makes the speech file, the overlay plays it with the game's sound
// lowered, and its end report comes back through the preview server), or else
// by asking the line's core to speak it.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

using Json = nlohmann::ordered_json;

// {"ok": true, "via": "core"}, or "ok" and the end report's members; or the error text.
asio::awaitable<std::expected<Json, std::string>> speak_on_line(std::uint32_t line, std::string text);
// +1 when an item starts, -1 when it has ended; the page's music follows the count.
void duck_game_audio(std::uint32_t line, std::int32_t step);
// The wait for one item in seconds: 6 + characters / (12 × rate), rate within 0.5..2, kept within 10..45.
double speech_wait_seconds(std::size_t characters, double rate);
// The report of an item that did not end in time; the limit is rounded half to even.
Json speech_timeout_report(double limit);
