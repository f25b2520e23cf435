#pragma once
// Where the reader's texts are spoken: through the line's game window.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

using SpeakAnswer = std::expected<nlohmann::ordered_json, std::string>;

asio::awaitable<SpeakAnswer> speak_for_reader(std::uint32_t line, std::string text);
