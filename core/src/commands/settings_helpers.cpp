#include "commands/settings_helpers.hpp"

#include "base/text.hpp"

inline constexpr std::size_t output_setting_limit = 200;

std::string normalize_output(const Json& value)
{
    auto text = json_to_text(value);
    if (text == "speaker" || text == "source" || text == "cable")
        return text;
    // A cut inside a UTF-8 sequence would break the next read of core.json.
    if (text.starts_with("dev:") && to_code_points(text).size() > 4)
        return first_characters(text, output_setting_limit);
    return "speaker";
}

bool key_has_bad_char(std::string_view key)
{
    for (unsigned char c : key)
        if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '.' && c != '-')
            return true;
    return false;
}
