/*
 * Gathers the line's live session, its event counters and the speech status into one JSON object,
 * read afresh on each call. The session and counters come from the engine, while the other values
 * come from calls that take no line.
 */
#include "commands/debug_report.hpp"

#include "base/paths.hpp"
#include "base/time.hpp"
#include "lines/line_engine.hpp"
#include "live/euler_key.hpp"
#include "live/live_stats.hpp"
#include "live/session.hpp"
#include "speech/tts_state.hpp"

namespace {

Json stats_json(const LiveStats& stats)
{
    Json shown = Json::object();
    shown["chat"] = stats.chat;
    shown["member"] = stats.member;
    shown["like"] = stats.like;
    shown["gift"] = stats.gift;
    shown["social"] = stats.social;
    shown["blocked"] = stats.blocked;
    shown["lastEventAt"] = stats.last_event_at;
    Json errors = Json::array();
    for (auto const& text : stats.errors)
        errors.push_back(text);
    shown["errors"] = std::move(errors);
    return shown;
}

} // namespace

Json build_debug_info(LineEngine& engine)
{
    auto const& session = live_session(engine);
    auto const& stats = live_stats(engine);
    Json report = Json::object();
    report["tiktok"] = tiktok_status_json(session.tiktok);
    report["desiredChannel"] = session.channel;
    // Only whether a key is set goes into the report, not the key itself.
    report["hasEulerKey"] = !read_euler_key().empty();
    report["ttMode"] = read_tt_mode();
    // Null when no attempt is scheduled (zero or less); otherwise a local clock time without a
    // date.
    report["nextAttemptAt"] = stats.next_attempt_at > 0 ? Json(local_time_text_at(stats.next_attempt_at, "%H:%M:%S")) : Json();
    report["liveStats"] = stats_json(stats);
    report["tts"] = tts_status_json();
    report["base"] = core_paths().base.string();
    return report;
}
