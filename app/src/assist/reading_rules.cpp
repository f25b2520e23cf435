/*
 * Hands a live event to the fan book, then, if reading is on, tests it against the reader settings
 * and puts a text in its line's queue. process_live_event runs these two stages in separate calls
 * under the state lock. Skipped viewers, unknown types and kinds switched off end there; the rest
 * go to queue_event, which queues gifts, follows, shares and joins itself and passes comments to
 * queue_comment for a longer chain of tests. Unfit length, gap and coin settings fall back to
 * defaults.
 */
#include "assist/reading_rules.hpp"

#include "assist/assist_settings.hpp"
#include "assist/fan_counts.hpp"
#include "assist/reader_queue.hpp"
#include "assist/reader_text.hpp"
#include "assist/unicode_text.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr std::size_t recent_kept = 40;
constexpr std::size_t comments_waiting = 30;
constexpr std::size_t joins_only_below = 3;

// Anchored at both ends and blind to case, so the whole comment must be such a reply: "123", "Đỏ"
// and the two letters "ok" match, "1234" does not.
const UnicodePattern& game_reply_pattern()
{
    static const UnicodePattern pattern(
        "(?i)^(\\d{1,3}|đỏ|do|xanh|vàng|vang|lạy|lay|kéo|keo|hò dô|ho do|dô|gt|nam|nữ|nu|nhảy|nhay|hôn đi|hon di|"
        "[a-zà-ỹ]{1,2})$");
    return pattern;
}

// Pieces come back trimmed, lower-cased and never empty, which the comparisons rely on. With
// strip_at, "@Abc, ,@@" gives just "abc", as a piece made only of @ signs is erased whole.
std::vector<std::string> comma_list(const Json& reader, std::string_view key, bool strip_at)
{
    std::vector<std::string> pieces;
    for (auto piece : split_on(member_text(reader, key), ',')) {
        std::string trimmed = trim_unicode(piece);
        if (strip_at)
            trimmed.erase(0, std::min(trimmed.find_first_not_of('@'), trimmed.size()));
        std::string lowered = unicode_lower(trimmed);
        if (!lowered.empty())
            pieces.push_back(std::move(lowered));
    }
    return pieces;
}

bool is_skipped_viewer(const Json& reader, const Json& event)
{
    auto skipped = comma_list(reader, "skipUsers", true);
    if (skipped.empty())
        return false;
    for (const char* key : { "uniqueId", "name" }) {
        const Json* value = member(event, key);
        if (!value || !value->is_string())
            continue;
        std::string lowered = unicode_lower(value->get<std::string>());
        if (std::find(skipped.begin(), skipped.end(), lowered) != skipped.end())
            return true;
    }
    return false;
}

// The result names both the switch under "read" and the template, which is why "chat" becomes
// "comment".
std::optional<std::string> kind_of(const std::string& type)
{
    if (type == "follow" || type == "share" || type == "gift" || type == "join")
        return type;
    if (type == "chat")
        return std::string("comment");
    return std::nullopt;
}

double number_or(const Json& reader, std::string_view key, double fallback)
{
    const Json* value = member(reader, key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

// A fraction, a text or a value above the int64 range falls back to 2; a negative one is kept and
// sets no lower bound.
std::int64_t min_length(const Json& reader)
{
    const Json* value = member(reader, "minLen");
    if (value && value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value && value->is_number_unsigned()
        && value->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    return 2;
}

std::uint64_t max_length(const Json& reader)
{
    const Json* value = member(reader, "maxLen");
    if (value && value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return 80;
}

// The comment steps; the queue changes only once every rule has passed.
void queue_comment(const Json& reader, const Json& event, const std::string& key, std::int64_t now, ReaderQueue& queue)
{
    std::string text = trim_unicode(member_text(event, "text"));
    std::string prefix = member_text(reader, "prefix");
    if (!prefix.empty()) {
        if (!text.starts_with(prefix))
            return;
        text = trim_unicode(std::string_view(text).substr(prefix.size()));
    }
    // Tested before cleaning, because cleaning would expand "ko" to "không" and the reply would no
    // longer be recognised. Only an explicit false in skipCommands turns the test off.
    const Json* skip_commands = member(reader, "skipCommands");
    bool commands_off = skip_commands && skip_commands->is_boolean() && !skip_commands->get<bool>();
    if (!commands_off && is_game_reply(text))
        return;
    std::string cleaned = clean_comment_text(text);
    // Length is counted in code points of the cleaned text, so a comment of nothing but emoji has
    // length 0 and fails the default minimum of 2.
    auto length = static_cast<std::int64_t>(code_point_count(cleaned));
    if (length < min_length(reader))
        return;
    // Checked before the cut below, so a banned word beyond maxLen still stops the comment.
    if (contains_banned_word(comma_list(reader, "banned", false), cleaned))
        return;
    std::uint64_t longest = max_length(reader);
    if (static_cast<std::uint64_t>(length) > longest)
        cleaned = first_characters(cleaned, static_cast<std::size_t>(std::min<std::uint64_t>(longest, SIZE_MAX)));
    auto last = queue.last_by_viewer.find(key);
    double last_at = last == queue.last_by_viewer.end() ? 0.0 : static_cast<double>(last->second);
    // The default 15 s makes 15000 ms: a comment 14999 ms after the viewer's last queued one is
    // dropped, one at 15000 ms passes. Dropped comments do not restart the wait.
    double gap = number_or(reader, "userGapSec", 15) * 1000;
    if (static_cast<double>(now) - last_at < gap)
        return;
    // The list is shared by the line's viewers, so a text recently queued by someone else is
    // dropped too, whatever its case.
    std::string lowered = unicode_lower(cleaned);
    if (std::find(queue.recent.begin(), queue.recent.end(), lowered) != queue.recent.end())
        return;
    queue.last_by_viewer[key] = now;
    queue.recent.push_back(lowered);
    if (queue.recent.size() > recent_kept)
        queue.recent.pop_front();
    queue.items.push_back({ fill_reader_template(reader_template(reader, "comment"), event, cleaned), now, false });
    while (queue.items.size() > comments_waiting)
        queue.items.pop_front();
}

// Gifts, follows and shares go to the front, so a newer one stands before an older one; joins and
// comments go to the back.
void queue_event(const Json& reader, const Json& event, const std::string& kind, const std::string& key,
                 std::int64_t now, ReaderQueue& queue)
{
    if (kind == "gift") {
        // A gift without a coin number counts as 0 and so falls below the default limit of 1.
        double coins = number_or(event, "coins", 0);
        double from = number_or(reader, "giftFrom", 1);
        if (coins < from)
            return;
        queue.items.push_front({ fill_reader_template(reader_template(reader, "gift"), event, ""), now, true });
    } else if (kind == "follow" || kind == "share") {
        queue.items.push_front({ fill_reader_template(reader_template(reader, kind), event, ""), now, true });
    } else if (kind == "join") {
        // The limit counts waiting texts of every kind: with 2 waiting a join is queued, with 3 it
        // is dropped.
        if (member_is_true(event, "anon") || queue.items.size() >= joins_only_below)
            return;
        queue.items.push_back({ fill_reader_template(reader_template(reader, "join"), event, ""), now, false });
    } else {
        queue_comment(reader, event, key, now, queue);
    }
}

// A test event gets an empty channel even if it names one; otherwise the event's own channel wins
// over the line's.
std::string event_channel(const Json& line, const Json& event)
{
    if (member_is_true(event, "test"))
        return {};
    if (std::string channel = member_text(event, "channel"); !channel.empty())
        return channel;
    return member_text(line, "channel");
}

}

std::string reader_template(const Json& reader, std::string_view kind)
{
    const Json* tpl = member(reader, "tpl");
    return tpl ? member_text(*tpl, kind) : std::string();
}

// Finds a word even inside a longer one, so "an" blocks "ban". Only the text is lowered here: the
// words must already be lower case and not empty, as an empty word would match every text.
bool contains_banned_word(const std::vector<std::string>& banned, std::string_view text)
{
    std::string lowered = unicode_lower(text);
    return std::any_of(banned.begin(), banned.end(),
                       [&lowered](const std::string& word) { return lowered.find(word) != std::string::npos; });
}

bool is_game_reply(std::string_view comment)
{
    return game_reply_pattern().matches(comment);
}

void process_live_event(const Json& line, const Json& event)
{
    const Json* key_value = member(event, "key");
    if (!key_value || !key_value->is_string() || key_value->get<std::string>().empty())
        return;
    const std::string key = key_value->get<std::string>();
    std::string channel = event_channel(line, event);
    // This comes before the reader rules, so events of skipped viewers and of kinds that are not
    // read still reach the fan book.
    bool reader_on = with_assist_state([&](AssistState& state) {
        return record_fan_event(FanEventArgs { channel, event, key }, state);
    });
    if (!reader_on)
        return;
    std::uint32_t line_id = 0;
    if (const Json* id = member(line, "id"); id && id->is_number_unsigned())
        line_id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
    else if (id && id->is_number_integer() && id->get<std::int64_t>() >= 0)
        line_id = static_cast<std::uint32_t>(id->get<std::int64_t>());

    with_assist_state([&](AssistState& state) {
        const Json* reader_value = member(state.settings, "reader");
        Json reader = reader_value ? *reader_value : Json();
        std::int64_t now = now_ms();
        if (is_skipped_viewer(reader, event))
            return;
        auto kind = kind_of(member_text(event, "type"));
        if (!kind)
            return;
        const Json* read = member(reader, "read");
        if (!read || !member_is_true(*read, *kind))
            return;
        queue_event(reader, event, *kind, key, now, reader_queue_of(state, line_id));
    });
}
