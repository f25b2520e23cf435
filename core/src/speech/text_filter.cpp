/*
 * Cleans what viewers write and decides whether it is unwanted. The test makes the text valid
 * UTF-8 and looks for links, then composes and lowers it and cuts it into tokens, once with marks
 * kept and once as bare a to z. Those tokens meet the built-in lists first and the streamer's own
 * phrases last, so the cached list is asked for only when nothing else has matched. The sanitizers
 * clean by regex and squeezing, then put the cleaned result to that test and give back an empty
 * string or the fallback when it fails.
 */
#include "speech/text_filter.hpp"

#include "base/file_reader.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ASCII letters and the precomposed Vietnamese letters.
#define FW_VI_LETTERS "a-zA-ZÀÁÂÃÈÉÊÌÍÒÓÔÕÙÚÝàáâãèéêìíòóôõùúýĂăĐđĨĩŨũƠơƯưẠ-ỹ"

// Compared with marks kept, because the bare form alone may be harmless: "lồn" is refused here,
// while "lon" as a word of its own passes the built-in tests. Entries have to be lower-case and
// precomposed, as the tokens are.
constexpr std::array<std::string_view, 16> accented_banned_words = { "đĩ", "dái", "đù", "lìn", "cặc", "lồn", "đụ", "đéo", "cứt",
    "đít", "cặt", "địt", "buồi", "nứng", "điếm", "chịch" };

// Refused only as joined tokens: "c u" becomes a joined "cu" and is caught, while "cu" written as
// one word is not.
constexpr std::array<std::string_view, 10> spelled_banned_words = { "du", "cu", "dm", "cc", "buoi", "cac", "lon", "deo", "dit", "loz" };

// Serves twice: as a set for words whose doubled letters have been squeezed ("fuuck" gives
// "fuck"), and in the phrase index for exact matches. Only the index can find "vl", which is too
// short for the set, or "cac cac", which is two words.
constexpr std::array<std::string_view, 44> builtin_banned_words = { "dit", "loz", "lozz", "cak", "kak", "kac", "cax", "cac cac", "dm",
    "dmm", "dcm", "dkm", "dmml", "dmcs", "dcmm", "dkmm", "vcl", "vkl", "vl", "vcc", "cl", "clm", "clgt", "cmm", "cc", "ccc", "cmnl",
    "fuck", "fck", "fuk", "shit", "bitch", "dick", "pussy", "porn", "sex", "sexy", "nude", "xxx", "cave", "diem", "buoi to", "nung",
    "chich" };

// Held against consecutive plain tokens, so entries carry no marks or capitals and exactly one
// blank between words: "LỪA ĐẢO" gives the tokens "lua" and "dao" and meets "lua dao".
constexpr std::array<std::string_view, 51> builtin_banned_phrases = { "con cac", "cai cac", "an cac", "bu cac", "cai lon", "vai lon",
    "mat lon", "oc lon", "con lon", "thang lon", "dit me", "dit con", "dit cu", "du ma", "du me", "du mam", "deo me", "deo biet",
    "deo hieu", "deo can", "deo co", "me may", "bo may", "cha may", "oc cho", "suc vat", "thang cho", "con cho de", "do cho", "do ngu",
    "thang ngu", "con ngu", "ngu nhu", "oc heo", "cho chet", "chet di", "di chet", "cut di", "xeo dit", "lua dao", "lua a",
    "te le gram", "telegram", "bo la trum", "yamate", "i cu", "da dai", "kiem tien online", "inbox minh", "ib minh", "ket ban zalo" };

// Both lengths count code points, not bytes, so a cut never splits a UTF-8 sequence.
constexpr std::size_t sanitized_text_length = 120;
constexpr std::size_t sanitized_name_length = 26;

// Gives a string because one character may lower to several: U+0130 becomes "i" and a combining
// dot. The root locale keeps the result the same whatever the machine's language; Turkish rules
// would lower "I" differently.
std::u32string lower_mapping(char32_t c)
{
    icu::UnicodeString one(static_cast<UChar32>(c));
    one.toLower(icu::Locale::getRoot());
    std::string mapped;
    one.toUTF8String(mapped);
    return to_code_points(mapped);
}

template<std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Has to run before the non-letters are dropped: "sh1t" is read as "shit", where dropping the
// digit first would leave "sht".
char32_t look_alike(char32_t c)
{
    switch (c) {
    case U'!':
    case U'1':
    case U'|':
        return U'i';
    case U'$':
        return U's';
    case U'0':
        return U'o';
    case U'3':
        return U'e';
    case U'4':
    case U'@':
        return U'a';
    case U'7':
        return U't';
    default:
        return c;
    }
}

// A character refused here is skipped without ending the word, so "f.u.c.k" still comes out as the
// one token "fuck". Only white space parts words.
bool kept_in_word(char32_t c, MatchMode mode)
{
    if (mode == MatchMode::plain)
        return c >= U'a' && c <= U'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::vector<std::string> token_texts(const std::vector<MatchToken>& tokens)
{
    std::vector<std::string> texts;
    texts.reserve(tokens.size());
    for (auto const& token : tokens)
        texts.push_back(token.text);
    return texts;
}

// Runs of `min_run` or more characters that `same` (given their places) holds alike, cut
// to their first `kept`; with `only`, just the runs of those characters.
template<class Same>
std::u32string squeezed_runs(std::u32string_view characters, std::size_t min_run, std::size_t kept, Same&& same,
    std::optional<std::u32string_view> only = std::nullopt)
{
    std::u32string out;
    out.reserve(characters.size());
    // Each pass takes one whole run from `start` up to `end`; since `end` begins one past `start`,
    // the loop moves on even for a single character.
    for (std::size_t start = 0; start < characters.size();) {
        std::size_t end = start + 1;
        // Compared with the first character of the run, not with the neighbour. With case folding
        // "Aaaa" is therefore one run, and its first characters are kept as they were written.
        while (end < characters.size() && same(start, end))
            ++end;
        std::size_t run = end - start;
        bool cut = run >= min_run && (!only || only->find(characters[start]) != std::u32string_view::npos);
        out.append(characters.substr(start, cut ? std::min(kept, run) : run));
        start = end;
    }
    return out;
}

// Runs of `min_run` or more of one character cut to `kept` of it.
std::u32string squeezed(std::u32string_view characters, std::size_t min_run, std::size_t kept)
{
    return squeezed_runs(characters, min_run, kept, [characters](std::size_t a, std::size_t b) { return characters[a] == characters[b]; });
}

// What both kinds of matching start from.
std::string lowered_for_match(std::string_view text)
{
    // Composing comes first, so that a letter typed as a base and a separate mark gives the same
    // token as its precomposed form.
    return to_lower_unicode(to_nfc(to_valid_utf8(text)));
}

// The plain kind's characters: no marks, and the look-alikes of letters read as those letters.
std::u32string plain_for_match(std::string_view lowered)
{
    auto characters = to_code_points(vi_plain(lowered));
    std::ranges::transform(characters, characters.begin(), look_alike);
    return characters;
}

// The words of `prepared` (lowered_for_match, then plain_for_match for the plain kind)
// between runs of white space, each only its letters. A run of one-letter words becomes one
// token, so that spelled-out words are found.
std::vector<MatchToken> tokens_of(std::u32string_view prepared, MatchMode mode)
{
    std::vector<MatchToken> tokens;
    std::u32string word;
    std::u32string letters;
    // Turns the single letters gathered so far into one token. `joined` goes by their number
    // before squeezing: "c c c" gives the text "cc", still joined, while a lone letter becomes an
    // ordinary token.
    auto flush_letters = [&] {
        if (letters.empty())
            return;
        tokens.push_back({ from_code_points(squeezed(letters, 3, 2)), letters.size() >= 2 });
        letters.clear();
    };
    // A one-letter word is held back, as the next may continue the spelling; a longer word first
    // flushes the held letters, which keeps the tokens in reading order. "xin d m nha" gives
    // "xin", joined "dm", "nha". A word left empty, such as the dash in "d - m", does not break
    // the run.
    auto end_word = [&] {
        if (word.size() == 1) {
            letters += word;
        } else if (!word.empty()) {
            flush_letters();
            tokens.push_back({ from_code_points(squeezed(word, 3, 2)), false });
        }
        word.clear();
    };
    for (char32_t c : prepared) {
        if (is_unicode_space(c))
            end_word();
        else if (kept_in_word(c, mode))
            word.push_back(c);
    }
    // The order matters: the last word may itself be a single letter, which has to join the held
    // letters before they are flushed.
    end_word();
    flush_letters();
    return tokens;
}

// So a token of ASCII letters alone is never looked for among them.
static_assert(std::ranges::none_of(accented_banned_words, is_ascii));

// Phrases looked up by their first word: a comment then meets only the phrases that
// could begin at each of its words, not the hundred built-in ones at every word. It
// finds what match_banned_sequence finds for each phrase.
class PhraseIndex {
public:
    // Splits each phrase at its blanks and files it under its first part. The parts are views, so
    // the characters of the phrases have to outlive the index; the list object itself need not
    // when it holds views too.
    template<class List>
    explicit PhraseIndex(const List& phrases)
    {
        for (std::string_view phrase : phrases) {
            std::vector<std::string_view> parts;
            for (std::size_t from = 0;;) {
                auto blank = phrase.find(' ', from);
                parts.push_back(phrase.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
                if (blank == std::string_view::npos)
                    break;
                from = blank + 1;
            }
            // Words are never empty, so a phrase with an empty part matches nothing.
            if (std::ranges::none_of(parts, &std::string_view::empty))
                by_first_[parts.front()].push_back(std::move(parts));
        }
    }

    bool found_in(const std::vector<std::string>& words) const
    {
        for (std::size_t start = 0; start < words.size(); ++start) {
            auto found = by_first_.find(std::string_view(words[start]));
            if (found == by_first_.end())
                continue;
            // The length test has to come before std::equal, which does not check the end of the
            // second range: a phrase of three words starting at the last word would read past the
            // vector. The first part is already known to match from the lookup.
            for (auto const& parts : found->second)
                if (start + parts.size() <= words.size()
                    && std::equal(parts.begin() + 1, parts.end(), words.begin() + static_cast<std::ptrdiff_t>(start) + 1))
                    return true;
        }
        return false;
    }

private:
    std::unordered_map<std::string_view, std::vector<std::vector<std::string_view>>> by_first_; // views of static lists
};

// The words are indexed along with the phrases, as phrases of one part. The temporary list may go
// once the index is built, because its views point at string literals.
const PhraseIndex& builtin_phrase_index()
{
    static const PhraseIndex index = [] {
        std::vector<std::string_view> all(builtin_banned_words.begin(), builtin_banned_words.end());
        all.insert(all.end(), builtin_banned_phrases.begin(), builtin_banned_phrases.end());
        return PhraseIndex(all);
    }();
    return index;
}

// Kept beside the index because the index sees the words as they stand, while this set is asked
// about their squeezed forms.
const std::unordered_set<std::string_view>& builtin_word_set()
{
    static const std::unordered_set<std::string_view> words(builtin_banned_words.begin(), builtin_banned_words.end());
    return words;
}

// Every test but the streamer's own list; the list is read only when they all pass.
bool toxic(std::string_view raw, const std::function<BannedPhrases()>& custom_phrases)
{
    if (raw.empty())
        return false;
    std::string text = to_valid_utf8(raw);
    // Links are looked for before any tokens are made, since tokens lose the dots, slashes and
    // most digits that give a link away: "shop.vn" would become "shopvn".
    if (filter_patterns().link_pattern.search(text))
        return true;
    auto lowered = lowered_for_match(text);
    // Pure ASCII text skips this pass, as no accented entry could match it. Tokens still hold
    // doubled letters, so each is tried as it is and then with repeats cut to one: "đụụ" gives
    // "đụ".
    if (!is_ascii(lowered))
        for (auto const& token : tokens_of(to_code_points(lowered), MatchMode::accented))
            if (!is_ascii(token.text)
                && (listed(accented_banned_words, token.text) || listed(accented_banned_words, squeeze_repeats(token.text, 2, 1, false))))
                return true;
    // Plain tokens come from the same lowered text. The joined ones are checked on their own
    // first, because their list holds short words that are refused only when spelled out.
    auto tokens = tokens_of(plain_for_match(lowered), MatchMode::plain);
    for (auto const& token : tokens)
        if (token.joined && listed(spelled_banned_words, token.text))
            return true;
    // From here on the joined flag no longer counts: "f u c k" is the word "fuck" like any other,
    // and can also be part of a phrase.
    auto words = token_texts(tokens);
    // The plain kind's words are of a to z alone, so their bytes are their characters.
    for (auto const& word : words)
        if (word.size() >= 3 && builtin_word_set().contains(squeeze_repeats(word, 2, 1, false)))
            return true;
    // The words go in unsqueezed, so entries with a doubled letter of their own are found here:
    // "pussy" would have been cut to "pusy" for the set.
    if (builtin_phrase_index().found_in(words))
        return true;
    // The local pointer keeps this list alive through the loop, even if another thread reloads the
    // cache meanwhile. It is dereferenced unchecked, so the function given must never return null.
    auto phrases = custom_phrases();
    for (auto const& phrase : *phrases)
        if (match_banned_sequence(words, phrase))
            return true;
    return false;
}

// A word list of a user's own; one far larger than that is not one.
constexpr std::size_t banned_words_file_most = 1024 * 1024;

// Read on the line thread: a FIFO or a device in the file's place must not stall it.
std::optional<std::string> read_utf8_file(const fs::path& path)
{
    auto content = read_small_regular_file(path, banned_words_file_most);
    // One invalid sequence rejects the whole file; no part of it is used.
    if (!content || !is_valid_utf8(*content))
        return std::nullopt;
    return content;
}

} // namespace

const FilterPatterns& filter_patterns()
{
    // Filled by position: the patterns have to stand in the order of the FilterPatterns fields.
    // All have the same type, so two swapped lines would still compile.
    static const FilterPatterns patterns {
        Regex(R"([\x{12000}-\x{1254F}\x{FDFD}\x{2800}-\x{28FF}\x{2580}-\x{259F}]|[\x{0300}-\x{036F}]{3,})"),
        Regex(R"(\[[^\]]{1,24}\])"),
        Regex("[^0-9" FW_VI_LETTERS R"(\s.,!?])"),
        Regex("[^0-9" FW_VI_LETTERS R"(\s._-])"),
        Regex("[" FW_VI_LETTERS "]"),
        Regex(R"((?i)(https?://|www\.|\.(com|net|vn|xyz|me|io)\b|t\.me/|\b\d{9,}\b|zalo\s*\d))"),
        Regex(R"(\s+)"),
        Regex(R"(^[.,!?\s-]+|[.,!?\s-]+$)"),
    };
    return patterns;
}

// Decomposing splits a letter from its marks, which are then dropped: "Đường" becomes "duong". The
// stroke of "đ" is not a separate mark in Unicode, so that letter is replaced by hand.
std::string vi_plain(std::string_view text)
{
    std::u32string kept;
    for (char32_t c : to_code_points(to_nfd(to_valid_utf8(text)))) {
        if (c >= 0x0300 && c <= 0x036F)
            continue;
        kept.push_back(c == U'đ' ? U'd' : c == U'Đ' ? U'D' : c);
    }
    return to_lower_unicode(from_code_points(kept));
}

// Counts only ASCII and Vietnamese letters; digits, punctuation and letters of other scripts add
// nothing.
std::size_t count_letters(std::string_view text)
{
    return filter_patterns().letter_pattern.count(to_valid_utf8(text));
}

std::string squeeze_repeats(std::string_view text, std::size_t min_run, std::size_t kept, bool fold_case, std::optional<std::u32string_view> only)
{
    auto characters = to_code_points(text);
    // Each character's mapping is worked out once, and only when it is compared with a
    // different one; ASCII lowers as ASCII in the root locale.
    std::vector<std::optional<std::u32string>> lowered(fold_case ? characters.size() : 0);
    // Returning a reference is sound because `lowered` has its full size from the start and never
    // grows, so filling one entry cannot move the other one being compared.
    auto lower_of = [&](std::size_t i) -> const std::u32string& {
        if (!lowered[i])
            lowered[i] = characters[i] < 0x80 ? std::u32string(1, static_cast<char32_t>(std::tolower(static_cast<int>(characters[i]))))
                                              : lower_mapping(characters[i]);
        return *lowered[i];
    };
    // `lowered` is empty without `fold_case`, so the flag has to be tested before lower_of is
    // called.
    auto same = [&](std::size_t a, std::size_t b) {
        return characters[a] == characters[b] || (fold_case && lower_of(a) == lower_of(b));
    };
    return from_code_points(squeezed_runs(characters, min_run, kept, same, only));
}

// toxic runs these same steps itself, so that one lowered text serves both modes.
std::vector<MatchToken> normalize_for_match(std::string_view text, MatchMode mode)
{
    auto lowered = lowered_for_match(text);
    return mode == MatchMode::plain ? tokens_of(plain_for_match(lowered), mode) : tokens_of(to_code_points(lowered), mode);
}

// The phrase's words have to follow one another without a gap: with the words "ban", "lua", "dao"
// the phrase "lua dao" has two parts, fails at 0 and matches at 1. Parts are split at every blank,
// so a doubled blank makes an empty part, which no token equals.
bool match_banned_sequence(const std::vector<std::string>& words, std::string_view phrase)
{
    // Every comment is held against each of the streamer's phrases: each is walked part
    // by part in place rather than split into a list first.
    auto parts = static_cast<std::size_t>(std::ranges::count(phrase, ' ')) + 1;
    if (words.size() < parts)
        return false;
    auto matches_at = [&](std::size_t start) {
        for (std::size_t from = 0, k = 0;; ++k) {
            auto blank = phrase.find(' ', from);
            auto part = phrase.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from);
            if (part != words[start + k])
                return false;
            if (blank == std::string_view::npos)
                return true;
            from = blank + 1;
        }
    };
    // The bound also protects matches_at, which reads `parts` words from `start` without checking
    // the end.
    for (std::size_t start = 0; start + parts <= words.size(); ++start)
        if (matches_at(start))
            return true;
    return false;
}

// The line goes through the same plain matching steps as a comment, otherwise its words could
// never equal a comment's: "LỪA ĐẢO" is stored as "lua dao". The "#" is tested beforehand because
// those steps would drop it. A line that leaves no letters, such as "25", gives nothing.
std::optional<std::string> load_banned_line(std::string_view line)
{
    std::string text = to_valid_utf8(line);
    auto trimmed = trim_unicode_space(text);
    if (trimmed.empty() || trimmed.front() == '#')
        return std::nullopt;
    std::string phrase;
    for (auto const& token : normalize_for_match(trimmed, MatchMode::plain)) {
        if (!phrase.empty())
            phrase += ' ';
        phrase += token.text;
    }
    if (phrase.empty())
        return std::nullopt;
    return phrase;
}

BannedPhrases BannedWordCache::load(const std::vector<fs::path>& places, Clock::time_point now)
{
    // Held through the file read as well, so that callers arriving together wait for one load and
    // then find its list fresh.
    std::lock_guard guard(lock_);
    if (loaded_at_ && now - *loaded_at_ <= fresh_for)
        return phrases_;
    std::vector<std::string> phrases;
    for (auto const& folder : places) {
        auto path = folder / "tu_cam.txt";
        std::error_code ec;
        if (!fs::exists(path, ec))
            continue;
        if (auto content = read_utf8_file(path)) {
            std::string_view rest = *content;
            while (!rest.empty()) {
                auto end = rest.find('\n');
                if (auto phrase = load_banned_line(rest.substr(0, end)))
                    phrases.push_back(std::move(*phrase));
                // The last line needs no line break: with none found, the whole rest was taken
                // above and the loop ends.
                rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
            }
        }
        // The first folder that has the file settles the search, even if the file could not be
        // read; the list is then empty.
        break;
    }
    // A new list replaces the old one instead of changing it, so holders of the earlier pointer
    // keep reading undisturbed.
    phrases_ = std::make_shared<const std::vector<std::string>>(std::move(phrases));
    // Set even when no file was found, so a missing file is not looked for again until the empty
    // list goes stale.
    loaded_at_ = now;
    return phrases_;
}

BannedPhrases BannedWordCache::fresh(Clock::time_point now)
{
    std::lock_guard guard(lock_);
    if (loaded_at_ && now - *loaded_at_ <= fresh_for)
        return phrases_;
    return {};
}

namespace {

BannedWordCache& banned_word_cache()
{
    static BannedWordCache cache;
    return cache;
}

} // namespace

BannedPhrases load_banned_words()
{
    // Asked for with every comment and name: a list still fresh is handed out before
    // the places to read it from are made.
    if (auto fresh = fresh_banned_words())
        return fresh;
    auto const& paths = core_paths();
    // Another thread may have loaded the list since the check above; load looks again under its
    // lock and then returns that list.
    return banned_word_cache().load({ paths.base, paths.companion }, BannedWordCache::Clock::now());
}

BannedPhrases fresh_banned_words()
{
    return banned_word_cache().fresh(BannedWordCache::Clock::now());
}

bool is_toxic(std::string_view text)
{
    return toxic(text, load_banned_words);
}

bool is_toxic_noting(std::string_view text, BannedPhrases& list_used)
{
    // The assignment both notes the list and hands it to the test. When an earlier test decides,
    // this is never called and `list_used` keeps what it held.
    return toxic(text, [&] { return list_used = load_banned_words(); });
}

// A shared pointer made with an empty owner counts no references and deletes nothing.
bool is_toxic_with(std::string_view text, const std::vector<std::string>& custom_phrases)
{
    // Borrowed for the call only: the caller keeps the list alive.
    return toxic(text, [&] { return BannedPhrases(BannedPhrases(), &custom_phrases); });
}

std::string sanitize_text(std::string_view raw)
{
    return sanitize_text_with(raw, is_toxic);
}

std::string sanitize_text_with(std::string_view raw, const std::function<bool(std::string_view)>& toxic_test)
{
    if (raw.empty())
        return "";
    auto const& patterns = filter_patterns();
    // Compatibility forms such as full-width letters become ordinary ones first; the reject
    // pattern below would otherwise blank them out.
    std::string text = to_nfkc(to_valid_utf8(raw));
    // Bracketed tags of 1 to 24 characters go whole, and before the reject pattern, which would
    // remove only the brackets and leave the word inside.
    text = patterns.tag_pattern.replace_all(text, " ");
    text = patterns.text_reject_pattern.replace_all(text, " ");
    text = squeeze_repeats(text, 2, 1, false, std::u32string_view(U".,!?"));
    text = squeeze_repeats(text, 3, 2, true);
    // The replacements above leave blanks behind, so blanks are merged and the ends trimmed only
    // after them.
    text = patterns.space_run_pattern.replace_all(text, " ");
    text = patterns.edge_punct_pattern.replace_all(text, "");
    auto characters = to_code_points(text);
    if (characters.size() > sanitized_text_length)
        text = from_code_points(std::u32string_view(characters).substr(0, sanitized_text_length));
    // Tested after the cut, so the judgement is on exactly the text that is returned.
    if (text.empty() || toxic_test(text))
        return "";
    if (count_letters(text) >= 2)
        return text;
    // Text with fewer than two letters passes only as a short number: "12 34" is kept, while "5"
    // has too few digits and "2.5" has a character that is neither digit nor blank.
    auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool only_digits_and_blanks = std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == ' '; });
    if (digits >= 2 && digits <= 8 && only_digits_and_blanks)
        return text;
    return "";
}

std::string sanitize_viewer_name(std::string_view raw, std::string_view fallback)
{
    BannedPhrases unused;
    return sanitize_viewer_name_noting(raw, fallback, unused);
}

std::string sanitize_viewer_name_noting(std::string_view raw, std::string_view fallback, BannedPhrases& list_used)
{
    auto const& patterns = filter_patterns();
    std::string name = to_nfc(to_nfkc(to_valid_utf8(raw)));
    name = patterns.tag_pattern.replace_all(name, " ");
    name = patterns.name_reject_pattern.replace_all(name, " ");
    // Gentler than for comments: three alike stay, and four or more are cut to two, so "Annnna"
    // becomes "Anna".
    name = squeeze_repeats(name, 4, 2, true);
    name = patterns.space_run_pattern.replace_all(name, " ");
    // Trimmed before the cut, so that blanks at the front do not use up the permitted length.
    auto characters = to_code_points(trim_unicode_space(name));
    name = from_code_points(std::u32string_view(characters).substr(0, sanitized_name_length));
    if (name.empty() || is_toxic_noting(name, list_used) || count_letters(name) < 2)
        return std::string(fallback);
    return name;
}
