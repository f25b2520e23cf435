/*
 * Turns chat comments into words a speech engine can say and fills the event templates. A comment
 * passes through a fixed chain: addresses and emoji become spaces, stretched letters shrink,
 * remaining symbols become spaces, and each word is looked up in a table of chat short forms.
 * Template filling takes the comment text as given and draws name, count and gift from the event.
 * The patterns and the table are built once, on first use, and then only read.
 */
#include "assist/reader_text.hpp"

#include "assist/unicode_text.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <unordered_map>

namespace {

using Json = nlohmann::ordered_json;

const UnicodePattern& web_address_pattern()
{
    static const UnicodePattern pattern(R"((?i)https?://\S+|www\.\S+)");
    return pattern;
}

const UnicodePattern& emoji_pattern()
{
    static const UnicodePattern pattern(R"([\x{1F000}-\x{1FAFF}\x{2600}-\x{27BF}\x{FE0F}\x{200D}])");
    return pattern;
}

const UnicodePattern& symbol_pattern()
{
    static const UnicodePattern pattern(R"([^\p{L}\p{N}\s,.!?])");
    return pattern;
}

// Keys must be lower case without closing , . ! or ? since expand_chat_word looks up only that
// form.
const std::unordered_map<std::string_view, std::string_view>& chat_abbreviations()
{
    static const std::unordered_map<std::string_view, std::string_view> table = {
        { "j", "gì" }, { "gj", "gì" },
        { "k", "không" }, { "ko", "không" }, { "kh", "không" }, { "khg", "không" }, { "hok", "không" },
        { "r", "rồi" }, { "rùi", "rồi" },
        { "v", "vậy" }, { "z", "vậy" },
        { "dc", "được" }, { "dk", "được" }, { "đc", "được" },
        { "mn", "mọi người" }, { "mng", "mọi người" },
        { "ae", "anh em" },
        { "cj", "chị" },
        { "bn", "bạn" },
        { "vs", "với" },
        { "ns", "nói" },
        { "nc", "nói chuyện" },
        { "ok", "ô kê" }, { "oke", "ô kê" },
        { "iu", "yêu" },
        { "bt", "bình thường" },
        { "ng", "người" },
        { "wa", "quá" }, { "qá", "quá" },
        { "lm", "làm" },
        { "cx", "cũng" }, { "cg", "cũng" },
        { "ad", "át min" },
        { "kk", "ka ka" }, { "kkk", "ka ka" },
        { "tks", "cảm ơn" }, { "thank", "cảm ơn" }, { "thanks", "cảm ơn" },
        { "ntn", "như thế nào" },
        { "trc", "trước" },
        { "dag", "đang" }, { "đag", "đang" },
        { "thik", "thích" },
        { "idol", "ai đôn" },
        { "haha", "ha ha" },
        { "hihi", "hi hi" },
        { "nhìu", "nhiều" },
    };
    return table;
}

// Counts code points rather than bytes, so an accented letter is one unit. A run of three or more
// shrinks to one and a run of two stays: "đẹpppp" becomes "đẹp" while "xoong" keeps both letters.
std::string shorten_runs(std::string_view text)
{
    auto points = to_code_points(text);
    std::u32string kept;
    kept.reserve(points.size());
    std::size_t at = 0;
    while (at < points.size()) {
        std::size_t end = at;
        while (end < points.size() && points[end] == points[at])
            ++end;
        std::size_t run = end - at;
        kept.insert(kept.end(), run >= 3 ? 1 : run, points[at]);
        at = end;
    }
    return from_code_points(kept);
}

std::string join(const std::vector<std::string>& pieces)
{
    std::string joined;
    for (const auto& piece : pieces) {
        if (!joined.empty())
            joined += ' ';
        joined += piece;
    }
    return joined;
}

void replace_every(std::string& text, std::string_view placeholder, std::string_view value)
{
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        // The search goes on after the inserted value; a value containing the placeholder would
        // otherwise be found again without end.
        at += value.size();
    }
}

// Only whole numbers from 1 to the largest int64 are spoken; 0, -2, 2.5, the text "3" or a missing
// count give "1".
std::string count_text(const Json& event)
{
    auto found = event.is_object() ? event.find("count") : event.end();
    if (event.is_object() && found != event.end()) {
        if (found->is_number_unsigned() && found->get<std::uint64_t>() >= 1
            && found->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return fmt::format("{}", found->get<std::uint64_t>());
        // is_number_integer is true for unsigned values too, so they are ruled out here: one that
        // failed the range test above must not be read as signed.
        if (found->is_number_integer() && !found->is_number_unsigned() && found->get<std::int64_t>() >= 1)
            return fmt::format("{}", found->get<std::int64_t>());
    }
    return "1";
}

std::string text_member(const Json& event, const char* key)
{
    if (!event.is_object())
        return {};
    auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}

// The lookup uses a lowered copy without closing punctuation, but a word with no entry comes back
// exactly as given: "KO!!" becomes "không" and "Xin!" stays "Xin!".
std::string expand_chat_word(std::string_view word)
{
    std::string lowered = unicode_lower(word);
    while (!lowered.empty() && std::string_view(",.!?").find(lowered.back()) != std::string_view::npos)
        lowered.pop_back();
    auto found = chat_abbreviations().find(lowered);
    if (found != chat_abbreviations().end())
        return std::string(found->second);
    return std::string(word);
}

std::string clean_comment_text(std::string_view text)
{
    std::string cleaned = web_address_pattern().replace_all(text, " ");
    cleaned = emoji_pattern().replace_all(cleaned, " ");
    // Shrinking comes before the word lookup so that stretched short forms are found: "kooo"
    // becomes "ko" and then "không".
    cleaned = shorten_runs(cleaned);
    cleaned = symbol_pattern().replace_all(cleaned, " ");
    std::vector<std::string> words = split_unicode_space(cleaned);
    for (auto& word : words)
        word = expand_chat_word(word);
    return join(words);
}

// With name "abc", count 3 and no giftName, "{ten} tặng {so} {qua}" becomes "abc tặng 3 quà".
std::string fill_reader_template(std::string_view tpl, const Json& event, std::string_view content)
{
    std::string gift = text_member(event, "giftName");
    std::string text(tpl);
    replace_every(text, "{ten}", text_member(event, "name"));
    replace_every(text, "{noidung}", content);
    replace_every(text, "{so}", count_text(event));
    replace_every(text, "{qua}", gift.empty() ? std::string("quà") : gift);
    return trim_unicode(text);
}
