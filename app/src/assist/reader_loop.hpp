#pragma once
// The assistant's runner: every 400 ms it hands each idle line its next text to
// speak; every 8th tick it keeps one connection per listed line port; and it saves
// the fan books once their oldest unsaved change is nearly 5 s old.
#include "assist/assist_state.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

asio::awaitable<void> run_assist_reader();
asio::awaitable<void> handle_reader_item(std::uint32_t line, std::string text);
// The texts taken for reading in this pass, by line; old waiting comments dropped.
std::vector<std::pair<std::uint32_t, std::string>> take_reader_items(AssistState& state, std::int64_t now);
double reader_wait_limit_ms(const Json& settings);
// The log line of a reading that failed, or nothing when it was played or skipped.
std::optional<std::string> reader_failure_line(std::uint32_t line, const std::string& text,
                                               const std::expected<Json, std::string>& answer, std::int64_t elapsed_ms);
