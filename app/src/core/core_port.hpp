#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// Line 1's port as this program expects it: FW_PORT, else 3001. Read on every use.
std::uint16_t core_port();
// An optional "+", then decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
