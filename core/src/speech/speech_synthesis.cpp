/*
 * Turns a text into an audio file in the speech cache. A request is cleaned, given an engine, and
 * looked up by a digest of engine code, voice and text. On a miss, requests with the same key
 * gather in one in-flight entry, and the first starts a task that takes an engine turn, asks the
 * engine, writes the file and answers the waiters. When a local engine fails, that task may take
 * the same path again with Google. The in-flight map and the warning time are shared, each under
 * its own lock.
 */
#include "speech/speech_synthesis.hpp"

#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "speech/tts_state.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t shortest_audio = 100;
constexpr std::int64_t fallback_warning_gap_ms = 10'000;

const Regex& tts_symbol_pattern()
{
    static const Regex pattern(R"([_~^*#@|/<>=+`"]+)");
    return pattern;
}

bool ascii_digit(char32_t c)
{
    return c >= U'0' && c <= U'9';
}

Json failure(std::string error)
{
    Json answer = Json::object();
    answer["ok"] = false;
    answer["error"] = std::move(error);
    return answer;
}

Json success(const SpeechChoice& choice, const std::string& name, bool cached)
{
    Json answer = Json::object();
    answer["ok"] = true;
    if (cached)
        answer["cached"] = true;
    answer["voice"] = choice.voice;
    answer["url"] = "/tts-cache/" + name;
    return answer;
}

// The extension is known only after an engine has answered, so a lookup tries each one the engine
// can yield; one missing here would leave its files unfound.
std::vector<std::string> cache_extensions(TtsEngine engine)
{
    if (engine == TtsEngine::google)
        return { "mp3" };
    return { "ogg", "wav" };
}

std::string cache_file_name(const SpeechChoice& choice, std::string_view digest, std::string_view extension)
{
    return fmt::format("{}_{}.{}", choice.code, digest, extension);
}

// Holds one count of the pending syntheses until released or dropped.
class PendingSlot {
public:
    PendingSlot() { acquire_tts_slot(); }
    ~PendingSlot() { release(); }
    PendingSlot(const PendingSlot&) = delete;
    PendingSlot& operator=(const PendingSlot&) = delete;
    void release()
    {
        if (held_)
            release_tts_slot();
        held_ = false;
    }

private:
    bool held_ = true;
};

// True when this request leads the synthesis of `key`; `waiter` then waits on it like any other.
bool join_or_lead(const std::string& key, ReplySender<Json> waiter)
{
    auto& state = speech_state();
    std::lock_guard guard(state.inflight_lock);
    // Insertion succeeds for one caller until the entry is erased, which makes that caller the
    // leader. The waiter is added under the same lock, so the entry cannot be taken out in
    // between.
    auto [entry, inserted] = state.inflight.try_emplace(key);
    entry->second.push_back(std::move(waiter));
    return inserted;
}

// Takes the entry out and answers its waiters; without an answer they see their slots close.
void finish_inflight(const std::string& key, const std::optional<Json>& answer)
{
    std::vector<ReplySender<Json>> waiters;
    {
        auto& state = speech_state();
        std::lock_guard guard(state.inflight_lock);
        if (auto found = state.inflight.find(key); found != state.inflight.end()) {
            waiters = std::move(found->second);
            state.inflight.erase(found);
        }
    }
    if (answer)
        for (auto& waiter : waiters)
            waiter.send(*answer);
}

// The in-flight entry belongs to the synthesis: it goes on every way out, a fault included.
class InflightEntry {
public:
    explicit InflightEntry(std::string key)
        : key_(std::move(key))
    {
    }
    ~InflightEntry()
    {
        if (!finished_)
            finish_inflight(key_, std::nullopt);
    }
    InflightEntry(const InflightEntry&) = delete;
    InflightEntry& operator=(const InflightEntry&) = delete;
    void finish(const Json& answer)
    {
        // Set before the entry is erased: a second removal by the destructor could take out a
        // newer entry under the same key and drop its waiters.
        finished_ = true;
        finish_inflight(key_, answer);
    }

private:
    std::string key_;
    bool finished_ = false;
};

// Check and update share one lock, so failures at the same moment log one warning. After a warning
// at 50,000 ms, one at 60,000 is still held back and one at 60,001 goes out.
bool fallback_warning_due()
{
    auto& state = speech_state();
    std::lock_guard guard(state.warning_lock);
    if (now_ms() - state.last_fallback_warning <= fallback_warning_gap_ms)
        return false;
    state.last_fallback_warning = now_ms();
    return true;
}

// An engine's request holds a thread of the blocking pool for as long as the engine
// takes, and the pool also reads the files that every line serves: a slow engine must
// not take all of its threads. FW_TTS_ENGINE_TURNS (default 4) requests go to the
// engines at once; the other syntheses wait in turn, holding no thread.
class EngineTurns {
public:
    asio::awaitable<void> take()
    {
        auto& channel = this->channel(co_await asio::this_coro::executor);
        // The channel serves as a counter: each send fills one place and waits while all are full.
        // With 4 places a fifth caller is suspended here until give_back() empties one.
        auto [error] = co_await channel.async_send(boost::system::error_code {}, asio::as_tuple(asio::use_awaitable));
        (void)error; // the channel is never closed
    }
    void give_back()
    {
        std::lock_guard guard(lock_);
        // Takes back the place this holder's take() filled; it is there, so nothing can fail.
        (void)channel_->try_receive([](boost::system::error_code) {});
    }

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    Channel& channel(const asio::any_io_executor& executor)
    {
        std::lock_guard guard(lock_);
        if (!channel_) {
            channel_ = std::make_unique<Channel>(executor, speech_settings().engine_turns);
        }
        return *channel_;
    }
    std::mutex lock_;
    std::unique_ptr<Channel> channel_; // made with the first caller's executor, which is never torn down
};

EngineTurns& engine_turns()
{
    static auto* turns = new EngineTurns; // never torn down: speech tasks may run at exit
    return *turns;
}

asio::awaitable<SpeechOutcome> ask_engine(const SpeechChoice& choice, const std::string& cleaned)
{
    if (choice.engine == TtsEngine::google)
        co_return co_await request_google_speech(cleaned, choice.voice);
    co_return co_await request_local_speech(choice.engine, cleaned, choice.voice);
}

asio::awaitable<SpeechOutcome> request_speech(const SpeechChoice& choice, const std::string& cleaned)
{
    co_await engine_turns().take();
    // Made only after the turn is taken, so the turn is given back on each way out, an exception
    // included. It ends with this coroutine, before the file is written or a fallback starts; a
    // fallback waiting for a turn while its own task held one could block for ever.
    struct GiveBack {
        ~GiveBack() { engine_turns().give_back(); }
    } give_back;
    co_return co_await ask_engine(choice, cleaned);
}

asio::awaitable<Json> synthesise(SpeechChoice choice, std::string cleaned, std::string digest, std::int64_t prio, bool allow_fallback)
{
    PendingSlot slot;
    auto audio = co_await request_speech(choice, cleaned);
    if (audio && audio->bytes.size() < shortest_audio)
        audio = std::unexpected(std::string("âm thanh rỗng"));
    if (!audio) {
        // Google has nothing to fall back to, which also ends the recursion below after one step.
        if (choice.engine == TtsEngine::google || !allow_fallback)
            co_return failure(audio.error());
        if (fallback_warning_due())
            log_line("warn", fmt::format("[Giọng đọc] {} không đọc được ({}) -> đọc tạm bằng Google", engine_label(choice.engine), audio.error()));
        // The fallback counts itself, so holding on would count one text twice.
        slot.release();
        // The fallback's key starts with "gg", so it never waits on the in-flight entry this task
        // still leads. Its file is stored under that key too, so the next request for this text
        // tries the chosen engine again.
        co_return co_await speak_to_cache_file(cleaned, "google", "vi", prio, true);
    }
    auto name = cache_file_name(choice, digest, audio->extension);
    auto path = core_paths().tts_cache / name;
    // Named first: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    auto write = [path, bytes = std::move(audio->bytes)] { return write_file_atomic(path, bytes); };
    auto written = co_await run_blocking(std::move(write));
    if (!written)
        co_return failure(written.error());
    co_return success(choice, name, false);
}

// The arguments are copies owned by this task, since the callers may be gone before it ends. The
// entry is made first, so a throw in the synthesis still releases the waiters.
asio::awaitable<void> lead_synthesis(std::string key, SpeechChoice choice, std::string cleaned, std::string digest, std::int64_t prio,
    bool allow_fallback)
{
    InflightEntry entry(key);
    auto answer = co_await synthesise(std::move(choice), std::move(cleaned), std::move(digest), prio, allow_fallback);
    entry.finish(answer);
}

} // namespace

std::string clean_speech_text(std::string_view text)
{
    auto characters = to_code_points(tts_symbol_pattern().replace_all(to_valid_utf8(text), " "));
    // Changes go into a copy, so each mark is judged by its original neighbours. In "a-.b" both
    // marks become blanks; edited in place, the "." would see a blank before it and stay.
    std::u32string spaced = characters;
    for (std::size_t i = 1; i + 1 < characters.size(); ++i) {
        char32_t c = characters[i];
        if (c != U'-' && c != U'.' && c != U':')
            continue;
        char32_t before = characters[i - 1], after = characters[i + 1];
        // A mark goes only when it touches no white space and does not stand between two digits:
        // "a.b" becomes "a b", while "3.5", "10:30" and the "." in "one. two" stay.
        if (!is_unicode_space(before) && !is_unicode_space(after) && !(ascii_digit(before) && ascii_digit(after)))
            spaced[i] = U' ';
    }
    std::u32string joined;
    std::u32string word;
    auto take_word = [&] {
        if (word.empty())
            return;
        if (!joined.empty())
            joined.push_back(U' ');
        joined += word;
        word.clear();
    };
    for (char32_t c : spaced) {
        if (is_unicode_space(c))
            take_word();
        else
            word.push_back(c);
    }
    take_word();
    return from_code_points(joined);
}

// Google's voice is narrowed to two values, so "fr" and "vi" share one key and one file; local
// engines keep the voice as given.
SpeechChoice choose_speech_engine(std::string_view engine, std::string_view voice)
{
    if (engine == "omni")
        return { TtsEngine::omni, "om", std::string(voice) };
    if (engine == "vieneu")
        return { TtsEngine::vieneu, "vn", std::string(voice) };
    return { TtsEngine::google, "gg", voice == "en" ? "en" : "vi" };
}

std::string speech_key(const SpeechChoice& choice, std::string_view cleaned)
{
    return fmt::format("{}::{}::{}", choice.code, choice.voice, cleaned);
}

std::string speech_digest(std::string_view key)
{
    // Changing this prefix, the key's form or the cleaning rules gives new file names, and files
    // already in the cache are no longer found.
    std::string input = "fw1::" + std::string(key);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex.substr(0, 20);
}

bool tts_cache_file_ready(std::string_view name)
{
    std::error_code ec;
    auto size = fs::file_size(core_paths().tts_cache / std::string(name), ec);
    return !ec && size > shortest_audio;
}

asio::awaitable<SpeechRequest> prepare_speech(std::string text, std::string engine, std::string voice, std::int64_t prio,
    bool allow_fallback)
{
    SpeechRequest request;
    request.cleaned = clean_speech_text(text);
    if (request.cleaned.empty()) {
        request.answer = failure("Empty text");
        co_return request;
    }
    request.choice = choose_speech_engine(engine, to_valid_utf8(voice)); // the voice goes back in the answer
    request.key = speech_key(request.choice, request.cleaned);
    request.digest = speech_digest(request.key);
    request.prio = prio;
    request.allow_fallback = allow_fallback;

    // The references point into request, which lives in this coroutine's frame until the blocking
    // call is done.
    auto look_up = [&choice = request.choice, &digest = request.digest]() -> std::optional<std::string> {
        for (auto const& extension : cache_extensions(choice.engine)) {
            auto name = cache_file_name(choice, digest, extension);
            if (tts_cache_file_ready(name))
                return name;
        }
        return std::nullopt;
    };
    auto hit = co_await run_blocking(std::move(look_up));
    if (hit)
        request.answer = success(request.choice, *hit, true);
    co_return request;
}

asio::awaitable<Json> synthesise_speech(SpeechRequest request)
{
    if (request.answer)
        co_return std::move(*request.answer);
    auto [waiter, answer] = make_reply_slot<Json>();
    // The waiter joins before the task is spawned, so even a fast answer finds it. The leader's
    // request then waits like the others.
    if (join_or_lead(request.key, std::move(waiter)))
        spawn_task(lead_synthesis(request.key, request.choice, request.cleaned, request.digest, request.prio, request.allow_fallback));
    auto result = co_await answer.wait();
    co_return result ? std::move(*result) : failure("lỗi");
}

asio::awaitable<Json> speak_to_cache_file(std::string text, std::string engine, std::string voice, std::int64_t prio, bool allow_fallback)
{
    auto request = co_await prepare_speech(std::move(text), std::move(engine), std::move(voice), prio, allow_fallback);
    co_return co_await synthesise_speech(std::move(request));
}
