#pragma once
// The rules by which the desktop program reads its environment. Only environment.cpp
// (which names every variable the program reads) and the system variables below use them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Decimal digits only, 1 to 86,400,000 ms.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text);
// The variable's value when it parses, else `fallback`.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback);
// Decimal digits only, 1 to `largest`; otherwise `fallback`.
std::uint64_t env_unsigned(const char* name, std::uint64_t fallback, std::uint64_t largest);
// The value as set, the empty one included; nothing when unset.
std::optional<std::string> env_value(const char* name);
// The value when set and not empty.
std::optional<std::string> env_text(const char* name);
