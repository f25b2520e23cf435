// The speech member of live.state.
#include "lines/line_engine.hpp"
#include "lines/line_tables.hpp"

namespace {

// The speech status while nothing is being synthesised.
Json idle_speech_status(LineEngine& engine)
{
    Json status = Json::object();
    status["ready"] = true;
    status["status"] = "ready";
    auto voice = core_setting(engine, "ttsVoice");
    status["voice"] = json_truthy(voice) ? voice : Json("vi");
    status["voices"] = Json::array();
    status["queued"] = 0;
    return status;
}

const SnapshotMemberTable speech_members { { 9, "tts", idle_speech_status } };

} // namespace
