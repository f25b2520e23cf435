#pragma once
#include "base/task.hpp"

// Prunes the speech cache 12 s after start, then every 1800 s; never ends.
asio::awaitable<void> tts_cache_task();

// Creates the process-wide speech state (before line 1 exists).
void ensure_speech_state();
