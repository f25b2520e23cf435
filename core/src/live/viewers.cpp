/*
 * Keys viewers, shapes them as JSON for the game, counts events by kind and tracks who was
 * recently active. mark_real_viewer stamps a key with the current time in the session, and
 * real_active_count later counts the stamps that are still fresh. log_safe stands apart and
 * touches no state.
 */
#include "live/viewers.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/event_memo.hpp"
#include "live/live_stats.hpp"
#include "live/session.hpp"
#include "script/host_functions.hpp"
#include "speech/line_speech.hpp"


std::string viewer_key(std::string_view unique_id, std::string_view name)
{
    return first_characters(unique_id.empty() ? name : unique_id, viewer_key_length);
}

std::string viewer_key(const EventUser& user)
{
    return viewer_key(user.unique_id, user.nickname);
}

Json event_user_json(const LineEngine& engine, const EventUser& user, std::optional<std::pair<std::string, Json>> extra)
{
    Json out = Json::object();
    out["user"] = sanitized_name(engine, user.nickname);
    out["uniqueId"] = to_valid_utf8(user.unique_id);
    out["avatar"] = to_valid_utf8(user.avatar);
    // The cut to 40 characters comes before the UTF-8 repair, the same order handle_viewer_join
    // uses for its key.
    out["key"] = to_valid_utf8(viewer_key(user));
    if (extra)
        out[extra->first] = std::move(extra->second);
    return out;
}

void count_event_kind(LineEngine& engine, std::string_view kind)
{
    auto& stats = live_stats(engine);
    auto& counter = kind == "chat" ? stats.chat
        : kind == "member"        ? stats.member
        : kind == "like"          ? stats.like
        : kind == "gift"          ? stats.gift
                                  : stats.social;
    ++counter;
    stats.last_event_at = now_ms();
}

void mark_real_viewer(LineEngine& engine, const std::string& key)
{
    auto& session = live_session(engine);
    auto now = now_ms();
    // Activity is noted even without a key; such a viewer just cannot be counted among the active
    // ones.
    session.last_real_at = now;
    if (!key.empty())
        session.active_viewers.put(key, now, active_viewers_capacity);
}

std::size_t real_active_count(const LineEngine& engine, std::int64_t window_ms)
{
    if (window_ms <= 0)
        return 0;
    auto now = now_ms();
    std::size_t count = 0;
    // The bound is strict: for a window of 60000, a viewer seen 59999 ms ago counts and one seen
    // 60000 ms ago does not.
    for (auto const& [key, at] : live_session(engine).active_viewers.entries())
        if (now - at < window_ms)
            ++count;
    return count;
}

std::string log_safe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        auto length = decode_utf8_at(text, pos, c);
        if (length == 0) {
            // An undecodable byte becomes one replacement character, and stepping a single byte
            // keeps the loop moving.
            c = 0xFFFD;
            length = 1;
        }
        // Besides the ASCII and C1 controls this covers the Unicode line and paragraph separators,
        // so "a\nb" becomes "a b".
        bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        if (control)
            out.push_back(' ');
        else
            append_utf8(out, c);
        pos += length;
    }
    return out;
}
