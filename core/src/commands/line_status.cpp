/*
 * Describes a line for readers on other threads. The summary is built from the engine, the session
 * and the running game, and publishing copies it with a smaller capture status into the shared
 * part of the line. Both run on the line thread, so a change shows there only after the next
 * publish.
 */
#include "commands/line_status.hpp"

#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "live/session.hpp"

#include <algorithm>
#include <cmath>

namespace {

std::uint64_t tiktok_viewers(const TiktokStatus& tiktok)
{
    constexpr std::int64_t largest = 9007199254740991; // the largest whole number a page reads exactly
    // Clamped while still signed: a count of -1 becomes 0, where a bare cast would wrap to a huge
    // number.
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(tiktok.viewer_count, 0, largest));
}

} // namespace

Json line_summary_json(LineEngine& engine)
{
    auto const& session = live_session(engine);
    auto output = json_to_text(engine.settings.value("output", Json()));
    Json summary = Json::object();
    summary["id"] = engine.id;
    summary["port"] = engine.port;
    summary["game"] = running_game_summary(engine);
    summary["channel"] = session.channel;
    summary["connected"] = session.tiktok.connected;
    summary["connecting"] = session.tiktok.connecting;
    summary["viewers"] = tiktok_viewers(session.tiktok);
    summary["output"] = output;
    summary["outKey"] = output_device_key(output);
    summary["error"] = engine.shared->port_error.get();
    return summary;
}

void publish_line_status(LineEngine& engine)
{
    auto const& session = live_session(engine);
    engine.shared->summary.set(line_summary_json(engine));
    Json status = Json::object();
    status["id"] = engine.id;
    status["port"] = engine.port;
    status["active"] = session.direct;
    status["sid"] = session.sid;
    status["channel"] = session.channel;
    engine.shared->status.set(std::move(status));
    engine.shared->channel.set(session.channel);
    // Read once, so both flags below rest on the same answer.
    bool running = game_running(engine);
    engine.shared->game_running = running;
    // A line with a channel set counts as busy even when no game runs.
    engine.shared->busy = running || !session.channel.empty();
}
