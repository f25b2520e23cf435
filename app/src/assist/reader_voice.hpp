#pragma once
// Where the reader's texts are spoken: through the line's game window. The
// speech path of the game windows fills this in at start-up.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

using SpeakAnswer = std::expected<nlohmann::ordered_json, std::string>;
using SpeakOnLine = std::function<asio::awaitable<SpeakAnswer>(std::uint32_t line, std::string text)>;

void set_reader_speech(SpeakOnLine speak);
// The installed speech, or the stand-in while none is installed.
asio::awaitable<SpeakAnswer> speak_for_reader(std::uint32_t line, std::string text);

// Pushes the reader's engine and voice to every line's core; filled in by the
// game windows' speech path, a no-op until then.
using ReaderVoiceSync = std::function<void(bool force)>;
void set_reader_voice_sync(ReaderVoiceSync sync);
void sync_reader_voice(bool force);
