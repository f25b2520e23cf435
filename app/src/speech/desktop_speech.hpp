#pragma once
// Speech files made by the desktop program itself, for the reader that speaks
// through a game window. Files are named by the same rule as the core's own
// speech cache, so a name means the same sentence and voice in both programs.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

// "omni" and "vieneu" exactly; "google" for anything else.
std::string normalize_engine(const std::string& engine);
// data/tts-cache, created when missing.
fs::path tts_cache_dir();
// Symbols become blanks, marks between letters become blanks, blanks collapse.
std::string clean_speech_text(std::string_view text);
// The first 20 hex digits of SHA-1("fw1::{code}::{voice}::{clean text}").
std::string speech_cache_hash(std::string_view code, std::string_view voice, std::string_view clean);
// Whole words in pieces of at most 190 characters, for the Google endpoint.
std::vector<std::string> split_speech_text(std::string_view clean);
// The local engines' extension for a reply: "ogg" or "wav".
std::string local_audio_extension(bool vieneu, std::string_view content_type, std::string_view body);

// The name of an audio file in tts_cache_dir, or the error text.
boost::asio::awaitable<std::expected<std::string, std::string>> synthesize_speech(const std::string& engine, const std::string& text,
                                                                                  const std::string& voice);
