/*
 * Decides whether one comment of the room becomes a turn of the game, and runs it. handle_comment
 * drops blank, blocked and too short text, then passes the rest to the script as JSON, and the
 * script's answer says whether it claims the comment. A claimed turn must pass a cool-down and, if
 * the answer asks for it, a limit from the settings; the session holds both times by viewer key. A
 * second host call then runs the turn the script left pending, so it must follow the first.
 */
#include "live/comment_rules.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "game/game_state.hpp"
#include "lines/line_tables.hpp"
#include "live/event_memo.hpp"
#include "live/live_stats.hpp"
#include "live/session.hpp"
#include "live/text_patterns.hpp"
#include "live/viewer_join.hpp"
#include "live/viewers.hpp"
#include "script/host_functions.hpp"
#include "script/script_calls.hpp"
#include "speech/line_speech.hpp"
#include "speech/text_filter.hpp"

#include <array>
#include <cmath>

namespace {

inline constexpr std::int64_t comment_cooldown_ms = 3500;
inline constexpr std::size_t raw_text_length = 200;

std::string plain_form(const std::string& cleaned)
{
    // The space at each end lets a search for a word with spaces around it also match the first
    // and last word.
    auto runs = non_alnum_run_pattern().replace_all(vi_plain(cleaned), " ");
    return " " + std::string(trim_ascii_space(runs)) + " ";
}

Json comment_object(const LineEngine& engine, const std::string& trimmed, const std::string& cleaned, std::string_view nickname,
    std::string_view unique_id, std::string_view avatar, const std::string& key)
{
    Json comment = Json::object();
    comment["user"] = ""; // placed first; the name is cleaned last
    comment["uniqueId"] = to_valid_utf8(unique_id);
    comment["avatar"] = to_valid_utf8(avatar);
    comment["key"] = key;
    comment["text"] = cleaned;
    // Taken from the text before the filter, unlike `text`, `lower` and `plain`, which come from
    // the cleaned form.
    comment["rawText"] = first_characters(trimmed, raw_text_length);
    comment["lower"] = to_lower_unicode(to_nfc(cleaned));
    comment["plain"] = plain_form(cleaned);
    comment["user"] = sanitized_name(engine, nickname);
    return comment;
}

struct TurnClaim {
    bool run = false;
    bool limited = false;
    bool no_cooldown = false;
};

TurnClaim ask_game(LineEngine& engine, const Json& comment)
{
    std::array<jsrt::CallArg, 1> args { json_dump(comment) };
    auto answer = call_host(engine, "comment", args);
    // A failed call or an answer that is not a JSON object in a string gives an empty claim, so
    // the comment stays ordinary chat.
    if (!answer || answer->kind != jsrt::Kind::String)
        return {};
    auto parsed = parse_json(answer->text);
    if (!parsed || !parsed->is_object())
        return {};
    auto member = [&](const char* name) {
        auto found = parsed->find(name);
        return found == parsed->end() ? Json(nullptr) : *found;
    };
    auto kind = member("kind");
    return { kind.is_string() && kind.get<std::string>() == "run", json_truthy(member("limited")), json_truthy(member("noCd")) };
}

// The cool-down first: a turn the limit then drops still restarts it.
bool turn_allowed(LineEngine& engine, const std::string& key, bool limited)
{
    auto& session = live_session(engine);
    auto now = now_ms();
    // A refused comment does not restart the cool-down: after a turn at 0 ms, one at 2000 ms is
    // dropped and one at 3600 ms still passes.
    if (auto const* last = session.comment_cooldowns.get(key); last && now - *last < comment_cooldown_ms)
        return false;
    session.comment_cooldowns.put(key, now, comment_cooldowns_capacity);
    if (!limited)
        return true;
    bool gifter = game_state(engine).gifters.contains(key);
    double seconds = json_to_f64(core_setting(engine, gifter ? "commentLimitGifterSec" : "commentLimitSec"));
    double limit_ms = seconds * 1000;
    auto const* last_turn = session.comment_turns.get(key);
    // A viewer without a recorded turn counts from time 0, so the gap is the whole clock value and
    // an ordinary limit does not hold back a first turn. With a limit of 30 seconds, a turn 20
    // seconds after the last is refused. A setting that converts to NaN means no limit.
    double since = static_cast<double>(now - (last_turn ? *last_turn : 0));
    if (!std::isnan(limit_ms) && limit_ms > since)
        return false;
    // Recorded before the turn runs, so a turn that then fails still uses up the limit.
    session.comment_turns.put(key, now, comment_turns_capacity);
    return true;
}

} // namespace

bool handle_comment(LineEngine& engine, std::string_view text, std::string_view nickname, std::string_view unique_id,
    std::string_view avatar)
{
    auto trimmed = to_valid_utf8(trim_unicode_space(text));
    if (trimmed.empty())
        return false;
    // This comes before the check for a running game, so blocked comments are counted and logged
    // without one too.
    if (is_blocked_text(trimmed)) {
        ++live_stats(engine).blocked;
        line_log(engine, "log", "[Lọc] Chặn bình luận của " + log_safe(nickname));
        return false;
    }
    auto cleaned = sanitized_text(trimmed);
    bool flag = flag_emoji_pattern().search(trimmed);
    if (!game_running(engine))
        return false;
    // A single character such as "1" is too short, but a flag emoji in the unfiltered text counts
    // as an answer by itself.
    if (to_code_points(cleaned).size() < 2 && !flag)
        return false;

    auto key = to_valid_utf8(viewer_key(unique_id, nickname));
    auto claim = ask_game(engine, comment_object(engine, trimmed, cleaned, nickname, unique_id, avatar, key));
    if (!claim.run)
        return false;
    // Without a key there is nothing to store times under, so such a viewer skips both waits.
    if (!key.empty() && !claim.no_cooldown && !turn_allowed(engine, key, claim.limited))
        return false;
    auto ran = call_host_run_pending(engine);
    return ran && *ran;
}
