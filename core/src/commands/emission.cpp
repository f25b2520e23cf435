/*
 * Turns what a line's rules emit into one event, decides whether its text is spoken, and sends it
 * to the pages. emit_game_event drives it all: it merges the data, applies the reading rules,
 * notes spoken texts and the recent entry, asks for a save and then broadcasts. The rate rules
 * keep their times in the line's voice gate, so accepting one comment affects those after it.
 */
#include "commands/emission.hpp"

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/broadcast.hpp"
#include "commands/snapshot.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "game/line_settings.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_tables.hpp"
#include "live/session.hpp"
#include "live/voice_gate.hpp"
#include "speech/recent_speech.hpp"
#include "speech/tts_state.hpp"

#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace {

const Json& member(const Json& object, std::string_view key)
{
    return param_value(object, key);
}

// Identifies the viewer by uniqueId, or by user when that is empty, cut to 40 characters. The same
// key serves the donor lookup and the comment times, so both must be given it in this form.
std::string speaker_key(const Json& event)
{
    auto unique_id = json_to_text(member(event, "uniqueId"));
    auto key = unique_id.empty() ? json_to_text(member(event, "user")) : unique_id;
    return first_characters(key, 40);
}

bool is_known_giver(LineEngine& engine, const std::string& key)
{
    auto const& state = game_state(engine);
    if (state.board.find(key))
        return true;
    return state.donors.is_object() && state.donors.contains(key);
}

// The rate rules for the texts of ordinary viewers; true when the text may be read.
bool passes_rate_rules(LineEngine& engine, const std::string& key)
{
    if (!is_core_setting_on(engine, "ttsEnabled"))
        return false;
    if (update_crowd_only_gifts(engine))
        return false;
    auto& gate = voice_gate(engine);
    auto now = now_ms();
    // A setting that is no number sets no limit: every comparison with NaN is false.
    double every = json_to_f64(read_voice_setting(engine, "commentEverySec"));
    double gap = json_to_f64(read_voice_setting(engine, "gapSec"));
    auto const* last = gate.comment_read_times.get(key);
    // A speaker without a recorded time counts as last read at 0, so the wait has long passed.
    // With commentEverySec at 30 and a last read 12 seconds ago, 30000 > 12000 refuses the text.
    double since_speaker = static_cast<double>(now - (last ? *last : 0));
    if (every * 1000 > since_speaker)
        return false;
    if (gap * 1000 > static_cast<double>(now - gate.last_comment_read_at))
        return false;
    // Holds ordinary comments back while speech piles up: with 3 active lines, 6 pending texts are
    // enough to refuse.
    if (tts_pending_count() >= 2 * tts_active_line_count())
        return false;
    gate.comment_read_times.remove(key);
    gate.comment_read_times.put(key, now, comment_read_times_limit);
    // Both times are written only after every check has passed, so a refused comment doesn't
    // lengthen anyone's wait.
    gate.last_comment_read_at = now;
    return true;
}

// The gate of the reading rules; true when the text stays.
bool text_may_be_read(LineEngine& engine, const Json& event, const Json& opts, const std::string& key)
{
    auto read = json_to_text(member(opts, "read"));
    bool gift = json_truthy(member(opts, "gift"));
    if (read == "never")
        return false;
    if (!is_core_setting_on(engine, "ttsEnabled"))
        return false;
    if (read == "always")
        return !update_crowd_only_gifts(engine) || gift;
    if (gift)
        return true;
    if (is_known_giver(engine, key))
        return true;
    if (json_truthy(member(event, "sim")))
        return false;
    return passes_rate_rules(engine, key);
}

// The setting's name comes from opts "as", or else the event type: type "gift" looks up
// "voice.read.gift". Only an explicit false mutes; a missing or non-boolean value, or no game at
// all, leaves the text on.
bool switched_off_for(LineEngine& engine, const Json& opts, std::string_view type)
{
    auto name = json_to_text(member(opts, "as"));
    if (name.empty())
        name = std::string(type);
    auto const& game = game_state(engine).game;
    if (!game)
        return false;
    auto const& value = member(game->cfg, ("voice.read." + name).c_str());
    return value.is_boolean() && !value.get<bool>();
}

// The event's own voice wins, then the line's setting, then "vi".
void add_voice(LineEngine& engine, Json& event)
{
    if (json_truthy(member(event, "ttsVoice")))
        return;
    auto voice = core_setting_text(engine, "ttsVoice");
    event["ttsVoice"] = voice.empty() ? std::string("vi") : voice;
}

// Remembers each trimmed part and, when there are several, the whole joined by blanks: ["hello ",
// "Lan"] gives "hello", "Lan" and "hello Lan". Blank parts and those that are not strings are left
// out.
void remember_parts(LineEngine& engine, const Json& event)
{
    auto const& parts = member(event, "parts");
    if (!parts.is_array())
        return;
    std::vector<std::string> pieces;
    for (auto const& part : parts) {
        if (!part.is_string())
            continue;
        auto piece = trim_unicode_space(part.get_ref<const std::string&>());
        if (!piece.empty())
            pieces.emplace_back(piece);
    }
    std::string joined;
    for (auto const& piece : pieces) {
        remember_speech_text(*engine.shared, piece);
        joined += (joined.empty() ? "" : " ") + piece;
    }
    if (pieces.size() > 1)
        remember_speech_text(*engine.shared, joined);
}

// Expects id and timestamp to be present, which emit_game_event ensures by setting them first. The
// text is the first non-empty one of giftName, wish and label, and missing coins become 0.
Json recent_entry(const Json& event, std::string_view type)
{
    Json entry = Json::object();
    entry["id"] = event["id"];
    entry["timestamp"] = event["timestamp"];
    entry["type"] = std::string(type);
    Json text = "";
    for (auto key : { "giftName", "wish", "label" })
        if (json_truthy(member(event, key))) {
            text = event[key];
            break;
        }
    entry["text"] = std::move(text);
    auto const& coins = member(event, "coins");
    entry["coins"] = json_truthy(coins) ? coins : Json(0);
    if (event.contains("user"))
        entry["user"] = event["user"];
    return entry;
}

void keep_recent(LineEngine& engine, Json entry)
{
    game_state(engine).recent_events.add_newest(std::move(entry), recent_events_limit);
}

} // namespace

void append_event_params_text(std::string& out, const Json& event, LineEngine& engine)
{
    // Written as text, so that neither the event nor the snapshot is copied into a params object.
    out += R"({"event":)";
    json_append(out, event);
    out += R"(,"state":)";
    append_state_snapshot_text(out, engine);
    out += '}';
}

// The random part tells apart events made in the same millisecond.
std::string game_event_id(std::int64_t ms)
{
    return fmt::format("evt_{}_{}", ms, random_id(4));
}

std::string utc_timestamp_text(std::int64_t ms)
{
    // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999: -1 gives
    // second -1 and 999 ms, written "1969-12-31T23:59:59.999Z".
    auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    auto millis = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", buffer, millis);
}

Json emit_game_event(LineEngine& engine, std::string_view type, const Json& data, const Json& opts)
{
    Json event = Json::object();
    event["id"] = game_event_id(now_ms());
    event["timestamp"] = utc_timestamp_text(now_ms());
    event["type"] = std::string(type);
    // Data is copied over the basic fields, so an id, timestamp or type in it replaces the
    // generated one.
    if (data.is_object())
        for (auto const& [key, value] : data.items())
            event[key] = value;
    if (live_session(engine).sim)
        event["sim"] = true;
    // Must follow the merge, since uniqueId and user come from the data.
    auto key = speaker_key(event);

    if (json_truthy(member(event, "ttsText"))) {
        bool stays = text_may_be_read(engine, event, opts, key) && !switched_off_for(engine, opts, type);
        if (!stays) {
            // A muted event keeps an empty ttsText and is still recorded and broadcast; only its
            // voice is lost.
            event["ttsText"] = "";
        } else {
            add_voice(engine, event);
            remember_speech_text(*engine.shared, json_to_text(event["ttsText"]));
        }
    }
    remember_parts(engine, event);

    // Comes before the notification is written, so the snapshot sent along is taken with this
    // event already among the recent ones.
    keep_recent(engine, recent_entry(event, type));
    schedule_core_state_save(engine);
    auto notification = notification_text_head("live.event");
    append_event_params_text(notification, event, engine);
    notification += '}';
    broadcast_text_to_clients(*engine.shared, std::move(notification));
    return event;
}
