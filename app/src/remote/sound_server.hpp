#pragma once
// The sound captures' way to the machine's sound server. A machine without one
// (no PulseAudio running) gives remote viewers the picture alone; a viewer page
// asks again every 1.5 s, so that is logged once, and once more when the server
// answers again, instead of the library's own text at every attempt.
#include "platform/pulse_audio.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// What a viewer is told while there is no sound server.
inline constexpr std::string_view no_sound_server_text = "máy chạy Fernwick không có máy chủ âm thanh, máy xa chỉ có hình";

// A link to the sound server, or no_sound_server_text.
std::expected<std::unique_ptr<PulseLink>, std::string> connect_sound_server();
