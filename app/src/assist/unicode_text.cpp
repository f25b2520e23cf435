/*
 * Counts, lower-cases and splits UTF-8 text and wraps PCRE2 patterns that know Unicode classes.
 * ICU does the lower-casing. A UnicodePattern owns one compiled pattern from construction to
 * destruction and stays usable when compiling failed: matches is then false and replace_all
 * returns its input.
 */
#include "assist/unicode_text.hpp"

// Must stand before the include: pcre2.h uses it to map the plain function names to the 8-bit
// ones.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/unistr.h>

std::size_t code_point_count(std::string_view text)
{
    return to_code_points(text).size();
}

std::string unicode_lower(std::string_view text)
{
    std::string lowered;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower()
        .toUTF8String(lowered);
    return lowered;
}

std::vector<std::string> split_unicode_space(std::string_view text)
{
    std::vector<std::string> pieces;
    std::u32string piece;
    for (char32_t point : to_code_points(text)) {
        if (!is_unicode_space(point)) {
            piece.push_back(point);
            continue;
        }
        if (!piece.empty())
            pieces.push_back(from_code_points(piece));
        piece.clear();
    }
    if (!piece.empty())
        pieces.push_back(from_code_points(piece));
    return pieces;
}

// Empty pieces are kept and there is at least one piece: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece.
std::vector<std::string> split_on(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto found = text.find(separator, start);
        pieces.emplace_back(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
        if (found == std::string_view::npos)
            return pieces;
        start = found + 1;
    }
}

UnicodePattern::UnicodePattern(const char* pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
}

UnicodePattern::~UnicodePattern()
{
    pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool UnicodePattern::matches(std::string_view text) const
{
    if (!code_)
        return false;
    auto* code = static_cast<pcre2_code*>(code_);
    // Match data is written during a match, so each call makes its own; the compiled pattern is
    // only read and can be shared by threads.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return found >= 0;
}

std::string UnicodePattern::replace_all(std::string_view text, std::string_view replacement) const
{
    if (!code_)
        return std::string(text);
    auto* code = static_cast<pcre2_code*>(code_);
    // A first guess at the size: 36 bytes for a text of 10. If it is too small, OVERFLOW_LENGTH
    // makes PCRE2 report the size needed, ending zero included, and the loop runs again with that;
    // on success the length leaves the zero out.
    std::string output(text.size() * 2 + 16, '\0');
    while (true) {
        PCRE2_SIZE length = output.size();
        int done = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_LITERAL,
                                    nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
        if (done >= 0) {
            output.resize(length);
            return output;
        }
        if (done != PCRE2_ERROR_NOMEMORY)
            return std::string(text);
        output.resize(length);
    }
}
