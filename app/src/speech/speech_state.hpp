#pragma once
// What the program knows of each local speech engine: installed, installing,
// starting or running, what it is doing, its installer's last lines and its
// voices. Locks: VieNeu's before OmniVoice's when both are needed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// What a local speech engine is doing, as the pages name it (`state`).
enum class SpeechStatus { unknown, missing, stopped, installing, starting, ready, off };
// "" for unknown: nothing has looked at the engine yet.
std::string_view speech_status_name(SpeechStatus status);

struct SpeechServerState {
    std::mutex lock;
    SpeechStatus status = SpeechStatus::unknown;
    std::string message;
    std::deque<std::string> log;
    Json voices;
    std::optional<std::uint32_t> pid;
    bool installing = false;
    bool starting = false;
    // OmniVoice only: whether its installer found an NVIDIA card.
    std::optional<bool> gpu;
};

SpeechServerState& omni_state();
SpeechServerState& vieneu_state();

// One line of installer output: trimmed, blank lines dropped, 200 characters
// kept, the newest 60 lines kept.
void speech_log_push(SpeechServerState& state, std::string_view line);
void omni_log_push(std::string_view line);
void vieneu_log_push(std::string_view line);
void omni_set_message(std::string message);

Json omni_status();
Json tts_status();
