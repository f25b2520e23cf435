/*
 * Wraps PCRE2 for UTF-8 text. A pattern is compiled once, when the object is built, and that
 * compiled code serves every later call. Searching, counting and replacing share one loop over
 * successive matches and differ in the callback they pass, while group extraction runs a single
 * match of its own.
 */
#include "base/regex.hpp"

// Has to stand before the include, since pcre2.h picks its 8-bit function names and types from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

} // namespace

Regex::Regex(std::string_view pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    // With these options classes such as \w follow Unicode, and $ matches only at the very end,
    // not before a final newline.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY,
        &error, &offset, nullptr);
    // A pattern that does not compile ends the process, so patterns have to be known good, not
    // taken from input.
    if (!code_) {
        std::array<PCRE2_UCHAR, 256> text {};
        pcre2_get_error_message(error, text.data(), text.size());
        std::fputs(fmt::format("regex {:?} at {}: {}\n", pattern, offset, reinterpret_cast<const char*>(text.data())).c_str(), stderr);
        std::abort();
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE); // only faster; without JIT it matches the same
}

Regex::~Regex()
{
    pcre2_code_free(code_);
}

// Calls on_match with the byte offsets of each match, left to right without overlap, until it
// returns false.
template<class OnMatch>
void Regex::each_match(std::string_view subject, OnMatch on_match) const
{
    MatchData match(pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
    if (!match)
        return;
    auto data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    PCRE2_SIZE from = 0;
    // Includes the position after the last byte, where an empty match is still possible: a* on
    // "baaac" matches at 0, 1 to 4, 4 and 5.
    while (from <= subject.size()) {
        int found = pcre2_match(code_, data, subject.size(), from, 0, match.get(), nullptr);
        // Covers errors as well as no match, so a subject that is not valid UTF-8 simply yields no
        // matches.
        if (found < 0)
            return;
        PCRE2_SIZE* spans = pcre2_get_ovector_pointer(match.get());
        PCRE2_SIZE start = spans[0], end = spans[1];
        if (!on_match(start, end))
            return;
        if (end > start) {
            from = end;
            continue;
        }
        // An empty match: step over one whole character so the next search moves on.
        from = end + 1;
        // Skips continuation bytes, because PCRE2 rejects a start offset inside a character.
        while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80)
            ++from;
    }
}

bool Regex::search(std::string_view subject) const
{
    bool found = false;
    each_match(subject, [&](std::size_t, std::size_t) {
        found = true;
        return false;
    });
    return found;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const
{
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    each_match(subject, [&](std::size_t start, std::size_t end) {
        // Copies the text between the previous match and this one. Replacing b+ with "-" in "abbc"
        // adds "a" and "-", then the tail "c".
        out.append(subject.substr(copied, start - copied));
        out.append(replacement);
        copied = end;
        return true;
    });
    out.append(subject.substr(copied));
    return out;
}

std::size_t Regex::count(std::string_view subject) const
{
    std::size_t matches = 0;
    each_match(subject, [&](std::size_t, std::size_t) {
        ++matches;
        return true;
    });
    return matches;
}

std::optional<std::string> Regex::first_group(std::string_view subject, int group) const
{
    MatchData match(pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
    if (!match)
        return std::nullopt;
    int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, match.get(), nullptr);
    // PCRE2 returns the highest group set plus one. For (a)|(b) on "a" that is 2, so group 2 stops
    // here; on "b" it is 3, and group 1 is caught by the unset check below.
    if (found <= group)
        return std::nullopt;
    PCRE2_SIZE* spans = pcre2_get_ovector_pointer(match.get());
    PCRE2_SIZE start = spans[2 * group], end = spans[2 * group + 1];
    if (start == PCRE2_UNSET)
        return std::nullopt;
    return std::string(subject.substr(start, end - start));
}
