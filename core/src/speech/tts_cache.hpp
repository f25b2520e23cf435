#pragma once
// Keeps the speech cache folder bounded: left-over temporary files and broken
// tiny files go, and past 500 MiB or 8000 files the oldest go down to 350 MiB and 6000.
#include "base/task.hpp"
#include "speech/tts_state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct PruneOutcome {
    std::uint64_t deleted = 0;      // oldest files removed for the limits
    std::uint64_t freed_bytes = 0;
    std::uint64_t remaining_bytes = 0;
};

// One run over the direct entries of `folder`; nothing when it cannot be listed.
std::optional<PruneOutcome> prune_tts_cache_folder(const std::filesystem::path& folder);
// The log text of a run that removed old files.
std::string prune_log_text(const PruneOutcome& outcome);
// One run over the speech cache, on the blocking pool's thread that calls it.
void prune_tts_cache();

// Prunes after the start delay, then again after each pause; never ends.
asio::awaitable<void> tts_cache_task();
