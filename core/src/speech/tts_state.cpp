/*
 * Owns the single speech state and the counters on it. The first call to reach made_state fixes
 * the settings for good, so ensure_speech_state has to run before anything that calls
 * speech_state. The pending and line counts have a mutex each and can be used from different
 * threads without waiting on one another.
 */
#include "speech/tts_state.hpp"

#include "base/json.hpp"
#include "lines/registry.hpp"

#include <algorithm>

namespace {

TtsState& made_state(const SpeechSettings& settings)
{
    // Initialised once even when threads race here; `settings` is ignored on later calls.
    static TtsState* state = [&] {
        auto* made = new TtsState; // never torn down: speech tasks may run at exit
        made->settings = settings;
        return made;
    }();
    return *state;
}

} // namespace

TtsState& speech_state()
{
    return made_state(SpeechSettings {});
}

void ensure_speech_state(const SpeechSettings& settings)
{
    // Made for its side effect; the state is read where it is needed.
    (void)made_state(settings);
}

void acquire_tts_slot()
{
    auto& state = speech_state();
    std::lock_guard guard(state.pending_lock);
    ++state.pending;
}

void release_tts_slot()
{
    auto& state = speech_state();
    std::lock_guard guard(state.pending_lock);
    // The count is unsigned, so a release too many would wrap to a huge number.
    if (state.pending > 0)
        --state.pending;
}

std::uint64_t tts_pending_count()
{
    auto& state = speech_state();
    std::lock_guard guard(state.pending_lock);
    return state.pending;
}

std::uint64_t tts_active_line_count()
{
    auto& state = speech_state();
    std::lock_guard guard(state.lines_lock);
    return state.lines;
}

void set_tts_line_count()
{
    // Counted before the lock is taken, so lines_lock is held only for the store.
    auto lines = list_lines();
    auto running = static_cast<std::uint64_t>(
        std::count_if(lines.begin(), lines.end(), [](const LineRef& line) { return line->shared->game_running.load(); }));
    auto& state = speech_state();
    std::lock_guard guard(state.lines_lock);
    state.lines = std::max<std::uint64_t>(running, 1);
}

// Only `queued` is measured; the other members are fixed.
Json tts_status_json()
{
    Json status = Json::object();
    reserve_json_members(status, 5);
    status["ready"] = true;
    status["status"] = "ready";
    status["voice"] = "";
    status["voices"] = Json::array();
    status["queued"] = tts_pending_count();
    return status;
}
