/*
 * Reads settings from the process environment through one lookup, where a null pointer means the
 * name is unset. The readers that check values turn a bad one into nothing or a fallback; the
 * address reader builds on the text reader and the millisecond reader on the number reader, so the
 * inner checks come first.
 */
#include "base/settings.hpp"

#include "base/text.hpp"

#include <cstdlib>

namespace {

const char* raw_value(std::string_view name)
{
    // getenv needs a NUL-terminated name, which a string_view does not promise, hence the copy.
    return std::getenv(std::string(name).c_str());
}

} // namespace

std::optional<std::string> text_setting(std::string_view name)
{
    const char* raw = raw_value(name);
    if (!raw || !*raw || !is_valid_utf8(raw))
        return std::nullopt;
    return std::string(raw);
}

std::optional<std::string> address_setting(std::string_view name)
{
    auto value = text_setting(name);
    // "a//" becomes "a"; "/" alone becomes empty and so counts as nothing.
    while (value && !value->empty() && value->back() == '/')
        value->pop_back();
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

bool flag_setting(std::string_view name)
{
    const char* raw = raw_value(name);
    return raw && is_valid_utf8(raw);
}

std::optional<std::uint64_t> number_setting(std::string_view name, std::uint64_t least, std::uint64_t most)
{
    const char* raw = raw_value(name);
    if (!raw)
        return std::nullopt;
    auto value = parse_plain_number(raw);
    if (!value || *value < least || *value > most)
        return std::nullopt;
    return value;
}

bool setting_present(std::string_view name)
{
    return raw_value(name) != nullptr;
}

std::string setting_raw(std::string_view name)
{
    const char* raw = raw_value(name);
    return raw ? std::string(raw) : std::string();
}

std::chrono::milliseconds millis_setting(std::string_view name, std::chrono::milliseconds fallback, std::chrono::milliseconds most)
{
    // The lower bound of 1 makes "0" give the fallback.
    auto value = number_setting(name, 1, static_cast<std::uint64_t>(most.count()));
    return value ? std::chrono::milliseconds(*value) : fallback;
}
