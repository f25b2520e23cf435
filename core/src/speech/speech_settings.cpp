/*
 * Builds the speech settings by laying configured values over the defaults of SpeechSettings, and
 * gives callers a reference to the settings held by the speech state.
 */
#include "speech/speech_settings.hpp"

#include "base/settings.hpp"
#include "speech/tts_state.hpp"

SpeechSettings read_speech_settings()
{
    SpeechSettings settings;
    settings.google_site = address_setting("FW_TTS_GOOGLE_SITE").value_or(settings.google_site);
    settings.vieneu_url = address_setting("FW_TTS_VIENEU_URL").value_or(settings.vieneu_url);
    settings.omni_url = address_setting("FW_TTS_OMNI_URL").value_or(settings.omni_url);
    settings.google_limit = millis_setting("FW_TTS_GOOGLE_MS", settings.google_limit);
    settings.local_limit = millis_setting("FW_TTS_LOCAL_MS", settings.local_limit);
    // The first pruning may come at once; the pause between two runs is at least 1 ms.
    if (auto delay = number_setting("FW_TTS_PRUNE_DELAY_MS", 0, 86'400'000))
        settings.prune_delay = std::chrono::milliseconds(*delay);
    settings.prune_interval = millis_setting("FW_TTS_PRUNE_INTERVAL_MS", settings.prune_interval, std::chrono::hours(24));
    // At least one turn is required: the number becomes the capacity of the engine turns' channel,
    // and with none a request would wait for ever.
    if (auto turns = number_setting("FW_TTS_ENGINE_TURNS", 1, 1024))
        settings.engine_turns = static_cast<std::size_t>(*turns);
    return settings;
}

const SpeechSettings& speech_settings()
{
    return speech_state().settings;
}
