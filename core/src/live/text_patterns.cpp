/*
 * Extracts a user name from free text and holds the compiled patterns for it and for other
 * callers, built once in function-local statics. parse_tiktok_username tries a profile link first,
 * then whatever follows an "@", then the last run of name characters, and strips outer dots from
 * the result. The helpers work on views, so the text they look into has to outlive the candidate.
 */
#include "live/text_patterns.hpp"

#include "base/text.hpp"

namespace {

bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

std::string_view name_prefix(std::string_view text)
{
    std::size_t end = 0;
    while (end < text.size() && is_name_character(text[end]))
        ++end;
    return text.substr(0, end);
}

std::string_view last_name_run(std::string_view text)
{
    std::string_view last;
    std::size_t index = 0;
    while (index < text.size()) {
        if (!is_name_character(text[index])) {
            ++index;
            continue;
        }
        auto run = name_prefix(text.substr(index));
        last = run;
        index += run.size();
    }
    // "say hi to ann.b!" gives "ann.b"; text without a name character gives an empty view.
    return last;
}

} // namespace

const Regex& tiktok_profile_pattern()
{
    static const Regex pattern(R"((?i)tiktok\.com/@([^/?#]+))");
    return pattern;
}

const Regex& flag_emoji_pattern()
{
    static const Regex pattern(R"([\x{1F1E6}-\x{1F1FF}]{2})");
    return pattern;
}

const Regex& non_alnum_run_pattern()
{
    static const Regex pattern("[^a-z0-9]+");
    return pattern;
}

const Regex& rate_limit_pattern()
{
    static const Regex pattern("(?i)rate.?limit");
    return pattern;
}

const Regex& retry_after_pattern()
{
    static const Regex pattern(R"(retryAfter=(\d+))");
    return pattern;
}

std::string parse_tiktok_username(std::string_view input)
{
    auto text = trim_unicode_space(input);
    std::string_view candidate;
    bool found = false;
    std::string linked;
    if (auto name = tiktok_profile_pattern().first_group(to_valid_utf8(text))) {
        // candidate is only a view, so the matched group moves into a string that outlives this
        // block.
        linked = std::move(*name);
        candidate = name_prefix(linked);
        // A matched link settles the search even when its prefix is empty, whereas an "@" with no
        // name after it still falls through to the last run.
        found = true;
    }
    if (!found) {
        if (auto at = text.find('@'); at != std::string_view::npos) {
            // Trimming the end too changes nothing: only the prefix is taken.
            auto after = trim_unicode_space(text.substr(at + 1));
            candidate = name_prefix(after);
            found = !candidate.empty();
        }
    }
    if (!found)
        candidate = last_name_run(text);
    // Dots count as name characters above, so "@ann." arrives here as "ann." and leaves as "ann".
    while (!candidate.empty() && candidate.front() == '.')
        candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == '.')
        candidate.remove_suffix(1);
    return std::string(candidate);
}
