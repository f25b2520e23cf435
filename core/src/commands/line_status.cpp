#include "commands/line_status.hpp"

#include "game/lifecycle.hpp"
#include "script/line_engine.hpp"

namespace {

// The line's channel. The live session will keep it in the engine; until it does, the
// slot of LineShared is the only place it can be, so it is read there, never cleared.
std::string line_channel(const LineEngine& engine)
{
    return engine.shared->channel.get();
}
}

Json line_summary_json(LineEngine& engine)
{
    auto output = json_to_text(engine.settings.value("output", Json()));
    Json summary = Json::object();
    summary["id"] = engine.id;
    summary["port"] = engine.port;
    summary["game"] = running_game_summary(engine);
    summary["channel"] = line_channel(engine);
    summary["connected"] = false;
    summary["connecting"] = false;
    summary["viewers"] = 0;
    summary["output"] = output;
    summary["outKey"] = output_device_key(output);
    summary["error"] = engine.shared->port_error.get();
    return summary;
}

void publish_line_status(LineEngine& engine)
{
    engine.shared->summary.set(line_summary_json(engine));
    Json status = Json::object();
    status["id"] = engine.id;
    status["port"] = engine.port;
    status["active"] = false;
    status["sid"] = 0;
    auto channel = line_channel(engine);
    status["channel"] = channel;
    engine.shared->status.set(std::move(status));
    bool running = game_is_running(engine);
    engine.shared->game_running = running;
    engine.shared->busy = running || !channel.empty();
}
