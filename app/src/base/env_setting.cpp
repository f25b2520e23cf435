/*
 * Reads number settings strictly: one unfit character, a zero or a number above the limit rejects
 * the whole text, and nothing is clamped or trimmed. The numeric env_ functions look the variable
 * up on each call and put the caller's fallback in place of a rejected value.
 */
#include "base/env_setting.hpp"

#include <cstdint>
#include <cstdlib>

std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text)
{
    constexpr std::uint64_t longest = 86'400'000;
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value never passes 864,000,009 and cannot overflow,
        // however long the text.
        if (value > longest)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return std::chrono::milliseconds(value);
}

std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback)
{
    const char* text = std::getenv(name);
    if (!text)
        return fallback;
    return parse_milliseconds(text).value_or(fallback);
}

std::uint64_t env_unsigned(const char* name, std::uint64_t fallback, std::uint64_t largest)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    std::uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return fallback;
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
        // The same early stop as above; it needs `largest` * 10 + 9 to fit in 64 bits.
        if (value > largest)
            return fallback;
    }
    return value == 0 ? fallback : value;
}

std::optional<std::string> env_value(const char* name)
{
    const char* text = std::getenv(name);
    if (!text)
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> env_text(const char* name)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    return std::string(text);
}
