/*
 * Turns the port setting into a number, with 3001 standing in for a missing or unreadable text:
 * "+3005" gives 3005, "70000" and "30a" give 3001.
 */
#include "core/core_port.hpp"

#include "base/environment.hpp"

#include <cstdlib>

std::optional<std::uint16_t> parse_port_text(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot overflow, however
        // long the text.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t core_port()
{
    auto text = environment::core_port_text();
    if (!text)
        return 3001;
    return parse_port_text(*text).value_or(3001);
}
