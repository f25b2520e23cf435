#pragma once
// Where the speech engines are and how long the speech work waits. Tests point
// the addresses at local fakes and shorten the waits; the defaults are for real use.
#include <chrono>
#include <cstddef>
#include <string>

struct SpeechSettings {
    std::string google_site = "https://translate.google.com"; // serves /translate_tts; no trailing "/"
    std::string vieneu_url = "http://127.0.0.1:8770/tts";
    std::string omni_url = "http://127.0.0.1:8771/tts";
    std::chrono::milliseconds google_limit { 10'000 }; // one Google request, connection to end of body
    std::chrono::milliseconds local_limit { 60'000 };  // one request to a local speech server
    std::chrono::milliseconds prune_delay { 12'000 };  // first cache pruning after start
    std::chrono::milliseconds prune_interval { 1'800'000 };
    std::size_t engine_turns = 4; // engine requests at once, over all lines
};

// The defaults with FW_TTS_GOOGLE_SITE, FW_TTS_VIENEU_URL, FW_TTS_OMNI_URL,
// FW_TTS_GOOGLE_MS, FW_TTS_LOCAL_MS, FW_TTS_PRUNE_DELAY_MS, FW_TTS_PRUNE_INTERVAL_MS and
// FW_TTS_ENGINE_TURNS laid over them when set.
SpeechSettings read_speech_settings();

// The settings of the process's one speech state.
const SpeechSettings& speech_settings();
