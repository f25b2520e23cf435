#pragma once
// Every environment setting of the core is read here, with one rule per kind:
// - a text counts when it is set, not empty and valid UTF-8;
// - a flag is on when the variable is present with a valid UTF-8 value, the empty one
//   included;
// - a number is ASCII digits with an optional leading "+", nothing else, within the
//   range the caller gives. A sign, a blank, a unit ("5s"), a fraction or an overflow
//   make it no number, and the caller's default holds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> text_setting(std::string_view name);
// A text setting that is an address: trailing "/" taken off; nothing when that leaves it empty.
std::optional<std::string> address_setting(std::string_view name);
bool flag_setting(std::string_view name);
std::optional<std::uint64_t> number_setting(std::string_view name, std::uint64_t least, std::uint64_t most);

// Present at all, whatever its value; for the settings whose wrong value is an error.
bool setting_present(std::string_view name);
// The raw value for an error message; empty when unset.
std::string setting_raw(std::string_view name);

// A number setting in milliseconds: from 1 ms up to `most`, else `fallback`.
std::chrono::milliseconds millis_setting(std::string_view name, std::chrono::milliseconds fallback,
    std::chrono::milliseconds most = std::chrono::hours(1));
