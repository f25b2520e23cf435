#pragma once
// The texts a line has recently sent to speech: what other machines may ask for.
#include <cstddef>
#include <string_view>

struct LineShared;

inline constexpr std::size_t recent_speech_limit = 300;

// Trimmed; a text spoken again moves to the end; blank texts are not kept.
void remember_speech_text(LineShared& shared, std::string_view text);
