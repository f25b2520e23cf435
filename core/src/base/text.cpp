/*
 * Checks, repairs, converts, trims and compares text held as UTF-8 bytes. The code point loops
 * step through decode_utf8_at, while validation and repair apply the same byte ranges themselves,
 * so that they can run faster or see how far a broken sequence reached. Normal forms and Unicode
 * lower-casing go through ICU's UTF-16 strings, with shortcuts that spare ASCII the conversion. No
 * state is kept between calls; the trimming functions return views into the caller's bytes, which
 * must outlive them.
 */
#include "base/text.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace {

// Takes ICU's getter for a form, so the three public functions share one path. When ICU cannot
// supply the form or normalizing fails, the text comes back unnormalized, though ill-formed bytes
// are still replaced by the conversion.
std::string normalized(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&))
{
    if (is_ascii(text))
        return std::string(text); // ASCII is in every form
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form = instance(status);
    auto piece = icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
    // Most other texts are in the form asked for already: checked in place, they skip the
    // round trip through UTF-16. Ill-formed bytes take the long way, which replaces them.
    if (U_SUCCESS(status) && is_valid_utf8(text)) {
        // Kept apart from `status`, so a failed check only loses the shortcut and does not stop
        // the full normalization below.
        UErrorCode check = U_ZERO_ERROR;
        if (form->isNormalizedUTF8(piece, check) && U_SUCCESS(check))
            return std::string(text);
    }
    auto unicode = icu::UnicodeString::fromUTF8(piece);
    icu::UnicodeString result = U_SUCCESS(status) ? form->normalize(unicode, status) : unicode;
    std::string out;
    (U_SUCCESS(status) ? result : unicode).toUTF8String(out);
    return out;
}

} // namespace

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string to_code_points(std::string_view text)
{
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound and the string
    // never has to grow.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        auto length = decode_utf8_at(text, pos, c);
        if (length == 0) {
            // Stepping one byte keeps the loop moving. A cut sequence therefore yields one U+FFFD
            // per byte: E2 82 at the end gives two here, but a single one in to_valid_utf8.
            c = 0xFFFD;
            length = 1;
        }
        out.push_back(c);
        pos += length;
    }
    return out;
}

std::string from_code_points(std::u32string_view characters)
{
    std::string out;
    out.reserve(characters.size());
    for (char32_t c : characters)
        append_utf8(out, c);
    return out;
}

std::string to_nfc(std::string_view text)
{
    return normalized(text, icu::Normalizer2::getNFCInstance);
}

std::string to_nfd(std::string_view text)
{
    return normalized(text, icu::Normalizer2::getNFDInstance);
}

std::string to_nfkc(std::string_view text)
{
    return normalized(text, icu::Normalizer2::getNFKCInstance);
}

bool is_valid_utf8(std::string_view text)
{
    // Every room message's texts pass here. Most are mostly ASCII: eight bytes at a time
    // while none has its top bit set; the rest is checked in place, without working
    // out the code points (the ranges are those of decode_utf8_at).
    constexpr std::uint64_t top_bits = 0x8080808080808080ull;
    auto* at = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = at + text.size();
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (at < end) {
        std::uint64_t word;
        if (end - at >= 8) {
            // memcpy reads the word at any alignment. When a top bit is set, the code below takes
            // just one character and the next round tries a whole word again.
            std::memcpy(&word, at, sizeof word);
            if ((word & top_bits) == 0) {
                at += 8;
                continue;
            }
        }
        unsigned char lead = *at;
        if (lead < 0x80) {
            ++at;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // The length is tested first, so a sequence cut off by the end is refused before a
            // byte past it is read.
            if (end - at < 2 || !continuation(at[1]))
                return false;
            at += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // No overlong forms (E0 below A0) and no surrogates (ED from A0).
            unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
            if (end - at < 3 || at[1] < low || at[1] > high || !continuation(at[2]))
                return false;
            at += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // No overlong forms (F0 below 90) and nothing past U+10FFFF (F4 from 90).
            unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
            if (end - at < 4 || at[1] < low || at[1] > high || !continuation(at[2]) || !continuation(at[3]))
                return false;
            at += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    // One U+FFFD per maximal invalid subpart, as TextDecoder does.
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char lead = at(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t next = i + 1, got = 0;
        while (got < need && next < bytes.size()) {
            unsigned char c = at(next);
            // Only the second byte has a range narrowed by the lead; later ones take any
            // continuation byte. For E0 80 the second byte is below A0, so E0 is replaced alone
            // and 80, no valid lead, is then replaced too: two U+FFFD.
            bool fits = got == 0 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!fits)
                break;
            ++next;
            ++got;
        }
        if (got == need)
            out.append(bytes.substr(i, next - i));
        else
            out += replacement;
        // `next` stands on the byte that did not fit, which is read again as a possible lead. E2
        // 82 41 thus gives one U+FFFD followed by "A", with the letter kept.
        i = next;
    }
    return out;
}

// Works forwards only, remembering where the last non-blank character ended, so the whole text is
// decoded even when nothing needs trimming. With two blanks, "a b" and one more blank, `start` is
// 2 and `content_end` goes to 3, then 5, leaving "a b". A text of blanks gives an empty view.
std::string_view trim_unicode_space(std::string_view text)
{
    char32_t c;
    size_t start = 0;
    while (start < text.size()) {
        auto length = decode_utf8_at(text, start, c);
        if (length == 0 || !is_unicode_space(c))
            break;
        start += length;
    }
    size_t end = start;
    size_t content_end = start;
    while (end < text.size()) {
        auto length = decode_utf8_at(text, end, c);
        // An invalid byte counts as content, so it is never trimmed away at either end.
        if (length == 0)
            length = 1, c = 0xFFFD;
        end += length;
        if (!is_unicode_space(c))
            content_end = end;
    }
    return text.substr(start, content_end - start);
}

std::string_view trim_ascii_space(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string to_lower_ascii(std::string_view text)
{
    std::string out(text);
    // The cast matters: tolower is undefined for negative values, which bytes from 0x80 up become
    // where char is signed.
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string to_lower_unicode(std::string_view text)
{
    if (is_ascii(text))
        return to_lower_ascii(text); // the root locale lowers ASCII as ASCII
    // Works on the whole string rather than character by character, since full lower-casing can
    // depend on neighbours and change the length.
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool equals_ascii_case(std::string_view a, std::string_view b)
{
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool contains_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

std::optional<std::uint64_t> parse_plain_number(std::string_view text)
{
    // Takes off one sign only: "++5" still holds a "+" and fails the digit test, and "+" alone is
    // left empty and fails as well.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    // After the digit test, overflow is what can still fail: 18446744073709551616, one past the
    // largest value, gives nothing. Leading zeros are accepted, so "007" is 7.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    // For "aéb" and a count of 2, `at` moves to 1 and then 3, giving "aé". A count beyond the end
    // gives the whole text.
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        char32_t ignored = 0;
        auto length = decode_utf8_at(text, at, ignored);
        at += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, at));
}
