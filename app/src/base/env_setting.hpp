#pragma once
// Time settings read from the environment, so tests can make long waits short.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// Decimal digits only, 1 to 86,400,000 ms.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text);
// The variable's value when it parses, else `fallback`.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback);
// Decimal digits only, 1 to `largest`; otherwise `fallback`.
std::uint64_t env_unsigned(const char* name, std::uint64_t fallback, std::uint64_t largest);
