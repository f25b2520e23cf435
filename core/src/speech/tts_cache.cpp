#include "speech/tts_cache.hpp"

asio::awaitable<void> tts_cache_task()
{
    // Pruning comes with speech synthesis; nothing is cached before that.
    co_return;
}

void ensure_speech_state() { }
