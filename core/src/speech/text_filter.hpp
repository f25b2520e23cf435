#pragma once
// The filter for viewer names and comments: cleaning, the unwanted-text test,
// diacritics stripping, and the banned words of tu_cam.txt. Safe on any thread;
// it keeps no per-line state.
#include "base/regex.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FilterPatterns {
    Regex junk_pattern;
    Regex tag_pattern;
    Regex text_reject_pattern;
    Regex name_reject_pattern;
    Regex letter_pattern;
    Regex link_pattern;
    Regex space_run_pattern;
    Regex edge_punct_pattern;
};

// Built on first use, then shared read-only.
const FilterPatterns& filter_patterns();

struct MatchToken {
    std::string text;
    bool joined = false; // built from single letters, two or more of them
    friend bool operator==(const MatchToken&, const MatchToken&) = default;
};

enum class MatchMode { plain, accented };

// Every function below takes any bytes; invalid UTF-8 is read as U+FFFD.
std::string sanitize_text(std::string_view text);
// The same with the unwanted-text test given, for callers that have judged the same
// text already (a comment that cleans to itself).
std::string sanitize_text_with(std::string_view text, const std::function<bool(std::string_view)>& toxic_test);
bool is_toxic(std::string_view text);
std::string vi_plain(std::string_view text);
std::size_t count_letters(std::string_view text);
// Runs of at least `min_run` equal characters cut to their first `kept`; with `fold_case`,
// characters whose full lower-case mappings agree count as equal. With `only`, runs of
// other characters stay whole.
std::string squeeze_repeats(std::string_view text, std::size_t min_run, std::size_t kept, bool fold_case,
    std::optional<std::u32string_view> only = std::nullopt);
std::vector<MatchToken> normalize_for_match(std::string_view text, MatchMode mode);
bool match_banned_sequence(const std::vector<std::string>& words, std::string_view phrase);
std::optional<std::string> load_banned_line(std::string_view line);
// The streamer's phrases, re-read when the last load is more than 30 s old. Shared, never
// changed once loaded: every comment asks, so the list is not copied for each.
using BannedPhrases = std::shared_ptr<const std::vector<std::string>>;
BannedPhrases load_banned_words();
// The list as loaded, or null when none is loaded or it is due to be read again;
// never reads the file.
BannedPhrases fresh_banned_words();

// A viewer name cleaned for showing and speaking, at most 26 characters; `fallback`
// when the cleaned name has fewer than two letters or is unwanted.
std::string sanitize_viewer_name(std::string_view name, std::string_view fallback);
// The same, noting in `list_used` the streamer's list when the answer depended on it
// (left null when the built-in tests settled it), so that it may be kept as long as
// that list is in force.
std::string sanitize_viewer_name_noting(std::string_view name, std::string_view fallback, BannedPhrases& list_used);
// is_toxic, noting the streamer's list in `list_used` when the test got as far as it.
bool is_toxic_noting(std::string_view text, BannedPhrases& list_used);

// The banned-word file and its cache; one process-wide instance serves load_banned_words,
// tests make their own with their own folders and clock.
class BannedWordCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto fresh_for = std::chrono::seconds(30);

    // `places` are the folders searched for tu_cam.txt, in order.
    BannedPhrases load(const std::vector<std::filesystem::path>& places, Clock::time_point now);
    // What load would give without reading, or null when load would read the file.
    BannedPhrases fresh(Clock::time_point now);

private:
    std::mutex lock_;
    BannedPhrases phrases_;
    std::optional<Clock::time_point> loaded_at_;
};

// is_toxic with the custom phrases given instead of read.
bool is_toxic_with(std::string_view text, const std::vector<std::string>& custom_phrases);
