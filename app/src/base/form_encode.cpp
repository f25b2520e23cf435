/*
 * Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" gives
 * "%C3%A9", and a line feed gives "%0A".
 */
#include "base/form_encode.hpp"

#include <fmt/format.h>

#include <cctype>

std::string form_encode(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if ((c < 0x80 && std::isalnum(c)) || c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}
