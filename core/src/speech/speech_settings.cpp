#include "speech/speech_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

void take_text(const char* name, std::string& target)
{
    const char* raw = std::getenv(name);
    if (!raw || !*raw)
        return;
    std::string value(raw);
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    if (!value.empty())
        target = std::move(value);
}

// A delay of 0 is allowed (the pruning may start at once); limits must be positive.
void take_millis(const char* name, std::chrono::milliseconds& target, unsigned long least)
{
    const char* raw = std::getenv(name);
    if (!raw)
        return;
    std::string_view text(raw);
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc {} && end == text.data() + text.size() && value >= least && value <= 86'400'000)
        target = std::chrono::milliseconds(value);
}

SpeechSettings from_environment()
{
    SpeechSettings settings;
    take_text("FW_TTS_GOOGLE_SITE", settings.google_site);
    take_text("FW_TTS_VIENEU_URL", settings.vieneu_url);
    take_text("FW_TTS_OMNI_URL", settings.omni_url);
    take_millis("FW_TTS_GOOGLE_MS", settings.google_limit, 1);
    take_millis("FW_TTS_LOCAL_MS", settings.local_limit, 1);
    take_millis("FW_TTS_PRUNE_DELAY_MS", settings.prune_delay, 0);
    take_millis("FW_TTS_PRUNE_INTERVAL_MS", settings.prune_interval, 1);
    return settings;
}

} // namespace

const SpeechSettings& speech_settings()
{
    static const SpeechSettings settings = from_environment();
    return settings;
}
