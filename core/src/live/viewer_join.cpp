/*
 * Sends a `live.viewer` notice for a chat, join or like, and adds a welcome text when one is due.
 * Each path through handle_viewer_join ends in one notice; they differ in what they record before
 * it. Simulated viewers leave no trace in the session, viewers with a visible text count as
 * greeted without a welcome, and the rest pass the checks of welcome_held_back before the game's
 * rules are asked for a line.
 */
#include "live/viewer_join.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "game/line_settings.hpp"
#include "game/rules_calls.hpp"
#include "lines/line_hooks.hpp"
#include "live/event_memo.hpp"
#include "live/session.hpp"
#include "live/viewers.hpp"
#include "live/voice_gate.hpp"
#include "speech/line_speech.hpp"
#include "speech/recent_speech.hpp"
#include "speech/text_filter.hpp"
#include "speech/tts_state.hpp"

#include <algorithm>
#include <cmath>

namespace {

inline constexpr std::size_t viewer_text_length = 80;

// Every reason not to greet, in the order they are weighed.
bool welcome_held_back(LineEngine& engine, std::int64_t now)
{
    if (!is_core_setting_on(engine, "ttsEnabled"))
        return true;
    // Only an explicit false turns welcomes off; a missing value or one of another type lets them
    // through.
    if (auto welcome = read_voice_setting(engine, "welcome"); welcome.is_boolean() && !welcome.get<bool>())
        return true;
    // This call also updates the gifts-only mode and may log the change, so it is more than a
    // query.
    if (update_crowd_only_gifts(engine))
        return true;
    double gap = json_to_f64(read_voice_setting(engine, "welcomeGapSec"));
    // With a gap of 5, a welcome 3000 ms ago holds this one back, as 5000 > 3000. A gap that is
    // not a number sets no limit.
    if (!std::isnan(gap) && gap * 1000 > static_cast<double>(now - live_session(engine).last_welcome_at))
        return true;
    auto lines = std::max<std::uint64_t>(tts_active_line_count(), 1);
    // With two active lines, six pending texts hold a welcome back; with none active the limit is
    // still three.
    return tts_pending_count() >= 3 * lines;
}

} // namespace

bool is_blocked_text(std::string_view text)
{
    // The memo stores text, so "1" stands for blocked and an empty string for allowed.
    auto blocked = remembered(MemoStep::blocked, text, [&] {
        return std::string(filter_patterns().junk_pattern.search(to_valid_utf8(text)) || toxic_text(text) ? "1" : "");
    });
    return !blocked.empty();
}

void handle_viewer_join(LineEngine& engine, std::string_view nickname, std::string_view unique_id, std::string_view avatar,
    std::string_view text, std::string_view kind, bool simulated)
{
    auto name = sanitized_name(engine, nickname.empty() ? unique_id : nickname);
    auto key = to_valid_utf8(first_characters(unique_id.empty() ? std::string_view(name) : unique_id, viewer_key_length));
    std::string shown;
    if (!text.empty() && !is_blocked_text(text))
        shown = first_characters(sanitized_text(text), viewer_text_length);

    Json params = Json::object();
    params["key"] = key;
    params["name"] = name;
    params["avatar"] = to_valid_utf8(avatar);
    params["text"] = shown;
    params["kind"] = kind;
    if (simulated) {
        params["sim"] = true;
        notify_line(engine, "live.viewer", params);
        return;
    }
    // From here on the viewer counts as real activity, which a simulated one must not.
    mark_real_viewer(engine, key);
    auto& session = live_session(engine);
    if (!shown.empty()) {
        session.greeted_viewers.add(key, greeted_viewers_capacity);
        notify_line(engine, "live.viewer", params);
        return;
    }
    if (key.empty() || session.greeted_viewers.contains(key) || name == line_speech(engine).default_name) {
        notify_line(engine, "live.viewer", params);
        return;
    }
    // Recorded before the checks, so a viewer held back now is not greeted at the next event while
    // the key stays in the list.
    session.greeted_viewers.add(key, greeted_viewers_capacity);
    auto now = now_ms();
    if (!welcome_held_back(engine, now)) {
        Json args = Json::array();
        args.push_back(name);
        auto answer = call_rules_hook(engine, "welcomeLine", args);
        auto welcome = answer ? json_to_text(*answer) : std::string();
        if (!welcome.empty()) {
            // Set only for a non-empty line, so rules that answer nothing do not use up the gap.
            live_session(engine).last_welcome_at = now;
            remember_speech_text(*engine.shared, welcome);
            params["welcome"] = std::move(welcome);
        }
    }
    notify_line(engine, "live.viewer", params);
}
