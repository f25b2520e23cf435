#pragma once
// Byte and text conversions that scripts see through __fw.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padding required, no inner white space, no stray bits; white space at the
// ends is ignored. Nothing for invalid input.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
