/*
 * Holds two callables that are filled in at run time, one speaking a text on a line and one
 * syncing the reader's voice, each behind its own mutex. Setters replace them; callers copy the
 * current one under the lock and run the copy. With no speech installed speak_for_reader answers
 * with an error, while a missing sync does nothing.
 */
#include "assist/reader_voice.hpp"

#include <cstdlib>
#include <optional>

#include <fstream>
#include <mutex>

namespace {

std::mutex speech_lock;
SpeakOnLine installed;

#ifdef FW_TEST_HOOKS
// Test builds: FW_TEST_SPEECH_LOG names a file that receives one line per spoken
// text, and FW_TEST_SPEECH_ANSWER the JSON the speech answers with.
std::optional<SpeakAnswer> recorded_speech(std::uint32_t line, const std::string& text)
{
    const char* log = std::getenv("FW_TEST_SPEECH_LOG");
    if (!log || !*log)
        return std::nullopt;
    {
        static std::mutex file_lock;
        std::lock_guard guard(file_lock);
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << line << '\t' << text << '\n';
    }
    const char* answer = std::getenv("FW_TEST_SPEECH_ANSWER");
    if (!answer || !*answer)
        return SpeakAnswer(nlohmann::ordered_json { { "ok", true } });
    auto parsed = nlohmann::ordered_json::parse(answer, nullptr, false);
    // A JSON string such as "busy" becomes a failure with that text; other values are returned as
    // the answer.
    if (parsed.is_string())
        return SpeakAnswer(std::unexpected(parsed.get<std::string>()));
    return SpeakAnswer(parsed);
}
#endif

}

void set_reader_speech(SpeakOnLine speak)
{
    std::lock_guard guard(speech_lock);
    installed = std::move(speak);
}

asio::awaitable<SpeakAnswer> speak_for_reader(std::uint32_t line, std::string text)
{
#ifdef FW_TEST_HOOKS
    if (auto recorded = recorded_speech(line, text))
        co_return *recorded;
#endif
    // The copy lives in the coroutine frame, so it outlasts a replacement during the reading, and
    // no std::mutex is held across co_await, where the coroutine might resume on another thread.
    SpeakOnLine speak;
    {
        std::lock_guard guard(speech_lock);
        speak = installed;
    }
    if (!speak)
        co_return std::unexpected(std::string("Chưa có đường đọc qua cửa sổ game"));
    co_return co_await speak(line, std::move(text));
}

namespace {

std::mutex sync_lock;
ReaderVoiceSync installed_sync;

}

void set_reader_voice_sync(ReaderVoiceSync sync)
{
    std::lock_guard guard(sync_lock);
    installed_sync = std::move(sync);
}

void sync_reader_voice(bool force)
{
    ReaderVoiceSync sync;
    {
        std::lock_guard guard(sync_lock);
        sync = installed_sync;
    }
    // Run outside the lock, so a sync that installs another one cannot deadlock.
    if (sync)
        sync(force);
}
