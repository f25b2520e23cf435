#pragma once
// One cleaned text to audio bytes with one engine: Google Translate's speech
// endpoint (GET, MP3, in pieces) or a local speech server (POST, Ogg or WAV).
#include "base/task.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

enum class TtsEngine { google, vieneu, omni };

struct SpeechAudio {
    std::string bytes;
    std::string extension; // "mp3", "ogg" or "wav"
};
using SpeechOutcome = std::expected<SpeechAudio, std::string>;

inline constexpr std::size_t google_piece_length = 190; // characters
// A text longer than this many pieces is read only up to them: each piece is one
// request of up to its own time limit, and a long text must not hold the speech for minutes.
inline constexpr std::size_t google_piece_limit = 8;
inline constexpr std::size_t google_piece_bytes = 4u * 1024 * 1024;
inline constexpr std::size_t local_answer_bytes = 32u * 1024 * 1024;

// "VieNeu" or "OmniVoice"; "Google" for Google.
std::string_view engine_label(TtsEngine engine);

// The text cut at white space into pieces of at most 190 characters, in order.
std::vector<std::string> google_speech_pieces(std::string_view text);
// The JSON body of a local request: text, voice (when not empty), format.
std::string local_speech_body(std::string_view text, std::string_view voice);
// "ogg" by content type or by the "OggS" mark, otherwise "wav".
std::string local_audio_extension(std::string_view content_type, std::string_view body);

// `voice` is "vi" or "en". The pieces are fetched one after the other and joined.
asio::awaitable<SpeechOutcome> request_google_speech(std::string text, std::string voice);
asio::awaitable<SpeechOutcome> request_local_speech(TtsEngine engine, std::string text, std::string voice);
