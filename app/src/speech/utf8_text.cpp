/*
 * Decodes UTF-8 to code points and back for trimming and shortening text. The readers go through
 * code_point_at, which advances by at least one byte, so damaged input cannot stall a loop.
 * trim_unicode rebuilds its result from code points, while first_characters cuts the original
 * bytes.
 */
#include "speech/utf8_text.hpp"

#include <utility>

namespace {

// The code point at `at` and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at)
{
    auto byte = static_cast<unsigned char>(text[at]);
    // The lead byte's top bits give the length; a stray continuation byte or another bad lead
    // counts as 1.
    std::size_t length = byte < 0x80 ? 1 : byte >> 5 == 0x6 ? 2 : byte >> 4 == 0xe ? 3 : byte >> 3 == 0x1e ? 4 : 1;
    if (at + length > text.size())
        return { byte, 1 };
    // Masks the length bits off a longer sequence's lead byte. For C3 A9, C3 & 1F is 3, then 3 <<
    // 6 | 29 gives E9, "é".
    char32_t value = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        // A broken sequence yields only its first byte, so the bytes after it are decoded anew.
        if ((next & 0xc0) != 0x80)
            return { byte, 1 };
        value = (value << 6) | (next & 0x3f);
    }
    return { value, length };
}

}

std::u32string to_code_points(std::string_view text)
{
    std::u32string points;
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = code_point_at(text, at);
        points.push_back(c);
        at += length;
    }
    return points;
}

std::string from_code_points(std::u32string_view points)
{
    std::string text;
    for (char32_t c : points) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            text.push_back(static_cast<char>(0xc0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            text.push_back(static_cast<char>(0xe0 | (c >> 12)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            text.push_back(static_cast<char>(0xf0 | (c >> 18)));
            text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return text;
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string trim_unicode(std::string_view text)
{
    auto points = to_code_points(text);
    std::size_t start = 0;
    std::size_t end = points.size();
    while (start < end && is_unicode_space(points[start]))
        ++start;
    while (end > start && is_unicode_space(points[end - 1]))
        --end;
    // Text of nothing but spaces leaves start equal to end and gives an empty string. An invalid
    // byte that is kept comes back as two-byte UTF-8, FF as C3 BF.
    return from_code_points(std::u32string_view(points).substr(start, end - start));
}

std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += code_point_at(text, at).second;
    return std::string(text.substr(0, at));
}
