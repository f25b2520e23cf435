#include "assist/reader_speech.hpp"

#include "base/environment.hpp"
#include "preview/speak_on_line.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace {

#ifdef FW_TEST_HOOKS
// Test builds: FW_TEST_SPEECH_LOG names a file that receives one line per spoken
// text, and FW_TEST_SPEECH_ANSWER the JSON the speech answers with (a JSON text
// stands for a failure with that message).
std::optional<SpeakAnswer> recorded_speech(std::uint32_t line, const std::string& text)
{
    auto log = environment::test_speech_log();
    if (!log)
        return std::nullopt;
    {
        static std::mutex file_lock;
        std::lock_guard guard(file_lock);
        std::ofstream out(*log, std::ios::app | std::ios::binary);
        out << line << '\t' << text << '\n';
    }
    auto answer = environment::test_speech_answer();
    if (!answer)
        return SpeakAnswer(nlohmann::ordered_json { { "ok", true } });
    auto parsed = nlohmann::ordered_json::parse(*answer, nullptr, false);
    if (parsed.is_string())
        return SpeakAnswer(std::unexpected(parsed.get<std::string>()));
    return SpeakAnswer(parsed);
}
#endif

}

asio::awaitable<SpeakAnswer> speak_for_reader(std::uint32_t line, std::string text)
{
#ifdef FW_TEST_HOOKS
    if (auto recorded = recorded_speech(line, text))
        co_return *recorded;
#endif
    co_return co_await speak_on_line(line, std::move(text));
}
