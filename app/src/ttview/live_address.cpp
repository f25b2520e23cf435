/*
 * Builds the page addresses for the views from the site the environment gives, encoding the
 * channel name so that it cannot break the path.
 */
#include "ttview/live_address.hpp"

#include "base/environment.hpp"
#include "base/files.hpp"

std::string tiktok_site()
{
    return environment::tiktok_site();
}

std::string percent_encode_segment(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep both table indexes within 0 to 15: "é" in UTF-8, 0xC3 0xA9, becomes
    // "%C3%A9".
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// The "@" is added here, so `name` must come without one; its own would become "%40".
std::string channel_live_address(std::string_view name)
{
    return tiktok_site() + "/@" + percent_encode_segment(name) + "/live?lang=en";
}

std::string general_live_address()
{
    return tiktok_site() + "/live?lang=en";
}
