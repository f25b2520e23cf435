#pragma once
// Installing the two local speech engines from the front-end: each answers at
// once and works on in a task of its own, reporting through the engine's state.
#include "speech/speech_state.hpp"

#include <cstdint>
#include <filesystem>

namespace fs = std::filesystem;

// The OmniVoice status.
Json begin_omni_install();
// The whole speech status.
Json begin_vieneu_install();

// Every file below the folder; links count with their own size.
std::uint64_t folder_size(const fs::path& folder);
// "Đang tải mô hình giọng… {x.y} / ~3,2 GB" for that many bytes.
std::string omni_progress_text(std::uint64_t bytes);
