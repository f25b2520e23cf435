/*
 * Holds the one state record of each local speech engine and turns it into JSON. Installers and
 * servers write status, messages and log lines into these records; omni_status and tts_status
 * first bring an idle status up to date with what is installed, then copy the fields out under the
 * lock. The mutexes are not recursive, so a helper that locks a state must not be called while
 * that same lock is held.
 */
#include "speech/speech_state.hpp"

#include "speech/engine_paths.hpp"
#include "speech/utf8_text.hpp"

#include <utility>

std::string_view speech_status_name(SpeechStatus status)
{
    switch (status) {
    case SpeechStatus::unknown:
        return "";
    case SpeechStatus::missing:
        return "missing";
    case SpeechStatus::stopped:
        return "stopped";
    case SpeechStatus::installing:
        return "installing";
    case SpeechStatus::starting:
        return "starting";
    case SpeechStatus::ready:
        return "ready";
    case SpeechStatus::off:
        return "off";
    }
    return "";
}

namespace {

constexpr std::size_t log_lines = 60;
constexpr std::size_t log_line_characters = 200;

// A state that no start or installation holds is what its files say.
void refresh_status(SpeechServerState& state, bool ready_to_start)
{
    // Only an idle status is replaced: `starting` and `ready` belong to the code that set them,
    // while `off` or `unknown` becomes stopped or missing here.
    std::lock_guard guard(state.lock);
    if (!state.installing && state.status != SpeechStatus::ready && state.status != SpeechStatus::starting)
        state.status = ready_to_start ? SpeechStatus::stopped : SpeechStatus::missing;
}

Json engine_part(SpeechServerState& state, bool with_gpu)
{
    std::lock_guard guard(state.lock);
    Json part = Json::object();
    part["state"] = speech_status_name(state.status);
    part["msg"] = state.message;
    if (with_gpu)
        part["gpu"] = state.gpu ? Json(*state.gpu) : Json(nullptr);
    // Voices that were never fetched are null and go out as an empty list.
    part["voices"] = state.voices.is_null() ? Json::array() : state.voices;
    Json log = Json::array();
    for (const auto& line : state.log)
        log.push_back(line);
    part["log"] = std::move(log);
    return part;
}

}

SpeechServerState& omni_state()
{
    static SpeechServerState state;
    return state;
}

SpeechServerState& vieneu_state()
{
    static SpeechServerState state;
    return state;
}

void speech_log_push(SpeechServerState& state, std::string_view line)
{
    auto trimmed = trim_unicode(line);
    if (trimmed.empty())
        return;
    // Cut by code points, not bytes, so a Vietnamese letter of several bytes is not split.
    auto kept = first_characters(trimmed, log_line_characters);
    std::lock_guard guard(state.lock);
    state.log.push_back(std::move(kept));
    while (state.log.size() > log_lines)
        state.log.pop_front();
}

void omni_log_push(std::string_view line)
{
    speech_log_push(omni_state(), line);
}

void vieneu_log_push(std::string_view line)
{
    speech_log_push(vieneu_state(), line);
}

void omni_set_message(std::string message)
{
    // Declared before the guard, so the old text is freed after the lock is released.
    std::string replaced;
    std::lock_guard guard(omni_state().lock);
    replaced = std::exchange(omni_state().message, std::move(message));
}

Json omni_status()
{
    refresh_status(omni_state(), omni_ready_to_start());
    return engine_part(omni_state(), true);
}

Json tts_status()
{
    auto& vieneu = vieneu_state();
    refresh_status(vieneu, vieneu_installed());
    Json reply = Json::object();
    reply["engines"] = {
        { "google", { { "label", "Chị Google – miễn phí (cần mạng)" } } },
        { "vieneu", { { "label", "VieNeu – giọng AI chạy trên máy (cài thêm)" } } },
        { "omni", { { "label", "OmniVoice – clone giọng (cần card NVIDIA)" } } },
    };
    {
        // VieNeu's lock is held while OmniVoice's is taken, as everywhere else.
        std::lock_guard guard(vieneu.lock);
        // This scope must end before engine_part below, which takes VieNeu's lock itself.
        reply["omni"] = omni_status();
    }
    reply["google"] = Json::array({ { { "id", "vi" }, { "label", "Nữ – giọng Google quen thuộc" } } });
    reply["vieneu"] = engine_part(vieneu, false);
    return reply;
}
