#pragma once
// The one speech state of the process: how many lines run a game, how many
// syntheses are in flight, the last fallback warning, and the requests in flight.
#include "base/json.hpp"
#include "base/reply_slot.hpp"
#include "speech/speech_settings.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct TtsState {
    SpeechSettings settings; // fixed when the state is made
    std::mutex lines_lock;
    std::uint64_t lines = 1;
    std::mutex pending_lock;
    std::uint64_t pending = 0;
    std::mutex warning_lock;
    std::int64_t last_fallback_warning = 0;
    std::mutex inflight_lock;
    std::map<std::string, std::vector<ReplySender<Json>>> inflight; // speech key -> waiting slots
};

// Made on first use; start-up makes it, with the settings it read, before line 1
// exists. A state made before that keeps the defaults.
TtsState& speech_state();
void ensure_speech_state(const SpeechSettings& settings = {});

void acquire_tts_slot();
void release_tts_slot(); // never below 0
std::uint64_t tts_pending_count();
std::uint64_t tts_active_line_count();
// Counts the registered lines whose game is running (at least 1) and stores the count.
void set_tts_line_count();
Json tts_status_json();
