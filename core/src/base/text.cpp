#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace {

// Decodes one code point at `pos`; returns its length, or 0 for an invalid sequence.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& out)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    size_t length;
    char32_t value;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (c & 0x3F);
    }
    if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
        return 0;
    out = value;
    return length;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view text)
{
    char32_t c;
    for (size_t pos = 0; pos < text.size();) {
        auto length = decode_utf8(text, pos, c);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char32_t c;
    for (size_t pos = 0; pos < text.size();) {
        auto length = decode_utf8(text, pos, c);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text)
{
    char32_t c;
    size_t start = 0;
    while (start < text.size()) {
        auto length = decode_utf8(text, start, c);
        if (length == 0 || !is_white_space(c))
            break;
        start += length;
    }
    size_t end = start;
    size_t content_end = start;
    while (end < text.size()) {
        auto length = decode_utf8(text, end, c);
        if (length == 0)
            length = 1, c = 0xFFFD;
        end += length;
        if (!is_white_space(c))
            content_end = end;
    }
    return text.substr(start, content_end - start);
}

std::string to_lower_unicode(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}
