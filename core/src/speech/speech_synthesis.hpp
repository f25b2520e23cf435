#pragma once
// Everything the core reads aloud becomes a file in the speech cache through
// speak_to_cache_file; the file name is a digest of engine, voice and text, so a
// sentence read once is served from the cache ever after.
#include "base/json.hpp"
#include "base/task.hpp"
#include "speech/speech_engines.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct SpeechChoice {
    TtsEngine engine = TtsEngine::google;
    std::string code;  // "gg", "vn" or "om"
    std::string voice; // the voice used
};

// Symbols and in-word "-", ".", ":" become blanks; white space is collapsed and trimmed.
std::string clean_speech_text(std::string_view text);
// The engine by exact name (anything else is Google) and the voice it is used with.
SpeechChoice choose_speech_engine(std::string_view engine, std::string_view voice);
// "{code}::{voice}::{cleaned text}".
std::string speech_key(const SpeechChoice& choice, std::string_view cleaned);
// The first 20 hex digits of SHA-1 over "fw1::" and the key.
std::string speech_digest(std::string_view key);
// Whether the cache holds the file with more than 100 bytes.
bool tts_cache_file_ready(std::string_view name);

// The answer is {ok, cached?, voice, url} or {ok: false, error}; it never fails otherwise.
// Identical requests in flight share one synthesis, which runs to its end even when
// every caller has stopped waiting.
asio::awaitable<Json> speak_to_cache_file(std::string text, std::string engine, std::string voice, std::int64_t prio,
    bool allow_fallback);

// The two steps of speak_to_cache_file, for a caller that must know whether it will
// wait for a synthesis before it does: the text cleaned and looked up in the cache,
// with its answer when no synthesis is needed; then the synthesis, joined or led.
struct SpeechRequest {
    std::optional<Json> answer;
    SpeechChoice choice;
    std::string cleaned;
    std::string key;
    std::string digest;
    std::int64_t prio = 1;
    bool allow_fallback = true;
};
asio::awaitable<SpeechRequest> prepare_speech(std::string text, std::string engine, std::string voice, std::int64_t prio,
    bool allow_fallback);
asio::awaitable<Json> synthesise_speech(SpeechRequest request);
