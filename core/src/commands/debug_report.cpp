#include "commands/debug_report.hpp"

#include "base/paths.hpp"
#include "live/session.hpp"
#include "speech/tts_state.hpp"

Json build_debug_info(LineEngine& engine)
{
    auto const& session = live_session(engine);
    Json report = Json::object();
    report["tiktok"] = session.tiktok;
    report["desiredChannel"] = session.channel;
    report["tts"] = tts_status_json();
    report["base"] = core_paths().base.string();
    return report;
}
