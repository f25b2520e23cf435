/*
 * Turns a sentence into a cached audio file and returns the file's name, not its path.
 * synthesize_speech cleans the text, hashes it with engine and voice, and goes through
 * joined_synthesis, so that equal requests under way together share one run. That run is
 * google_speech, which joins the replies for short pieces, or local_speech, which asks a server on
 * this machine; both look in the cache first and save through store. Tasks share the in-flight
 * table, whose mutex is released before anything is awaited.
 */
#include "speech/desktop_speech.hpp"

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/form_encode.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "core/local_http.hpp"
#include "speech/engine_paths.hpp"
#include "speech/speech_servers.hpp"
#include "speech/utf8_text.hpp"
#include "speech/web_fetch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <array>
#include <map>
#include <mutex>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t smallest_audio = 100;
constexpr std::size_t longest_piece = 190;
// A speech reply far past any sentence's audio is not taken in.
constexpr std::size_t largest_audio = 64 * 1024 * 1024;

bool is_speech_symbol(char32_t c)
{
    return std::u32string_view(U"_~^*#@|/<>=+`\"").find(c) != std::u32string_view::npos;
}

bool is_digit(char32_t c)
{
    return c >= U'0' && c <= U'9';
}

bool cached(const fs::path& file)
{
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // A file of 100 bytes or fewer counts as absent, as does one whose size cannot be read.
    return !ec && size > smallest_audio;
}

std::string google_url()
{
    return environment::google_tts_url();
}

asio::awaitable<std::expected<std::string, std::string>> store(const fs::path& folder, std::string name, std::string bytes)
{
    // Named first: g++ 12 destroys the captures of a lambda temporary inside co_await twice.
    auto write = [target = folder / name, bytes = std::move(bytes)] { return write_file_unique(target, bytes); };
    auto written = co_await run_blocking(std::move(write));
    if (!written)
        co_return std::unexpected(written.error());
    co_return name;
}

asio::awaitable<std::expected<std::string, std::string>> google_speech(const fs::path& folder, const std::string& hash,
                                                                       const std::string& clean)
{
    auto name = fmt::format("gg_{}.mp3", hash);
    if (cached(folder / name))
        co_return name;
    std::string audio;
    // The pieces are fetched in order and their MP3 data is appended into one file. One failed
    // piece ends the whole request, so a partial sentence is not stored.
    for (const auto& piece : split_speech_text(clean)) {
        auto url = fmt::format("{}?ie=UTF-8&client=tw-ob&tl=vi&q={}", google_url(), form_encode(piece));
        std::vector<std::string> headers { "User-Agent: Mozilla/5.0" };
        auto reply = co_await web_get(std::move(url), std::move(headers), 10s, largest_audio);
        if (!reply.error.empty())
            co_return std::unexpected(reply.error);
        if (reply.status < 200 || reply.status > 299)
            co_return std::unexpected(fmt::format("Chị Google từ chối ({}), thử lại sau", reply.status));
        audio += reply.body;
    }
    if (audio.size() < smallest_audio)
        co_return std::unexpected(std::string("Âm thanh rỗng"));
    co_return co_await store(folder, name, std::move(audio));
}

using SpeechResult = std::expected<std::string, std::string>;
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SpeechResult)>;

// Syntheses under way by cache name: a second ask for the same file waits for the first instead of asking again.
struct InFlight {
    std::mutex mutex;
    std::map<std::string, std::vector<std::shared_ptr<ResultChannel>>> joined;
};

InFlight& in_flight()
{
    static InFlight value;
    return value;
}

// The first caller for a key enters it in the table and runs `make`; later callers add a channel
// to that entry and wait. Of three equal requests at once, one does the work and two receive
// copies of its result.
template<class Make>
asio::awaitable<SpeechResult> joined_synthesis(std::string key, Make make)
{
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<ResultChannel> mine;
    {
        auto& table = in_flight();
        // Finding and entering the key happen under one lock; otherwise two callers could both see
        // it absent and both start a synthesis.
        std::lock_guard lock(table.mutex);
        auto found = table.joined.find(key);
        if (found != table.joined.end()) {
            mine = std::make_shared<ResultChannel>(executor, 1);
            found->second.push_back(mine);
        } else {
            table.joined.emplace(key, std::vector<std::shared_ptr<ResultChannel>> {});
        }
    }
    if (mine) {
        auto [error, result] = co_await mine->async_receive(asio::as_tuple(asio::use_awaitable));
        // When the first run throws, it closes the channel and the waiter gets this plain error;
        // the exception itself goes only to the first caller.
        if (error)
            co_return std::unexpected(std::string("Âm thanh rỗng"));
        co_return result;
    }
    SpeechResult result = std::unexpected(std::string("Âm thanh rỗng"));
    std::exception_ptr fault;
    // The exception is held back until the entry is removed and the waiters are woken. Left in the
    // table, the entry would make later requests wait for a run that has ended.
    try {
        // The synthesis coroutine holds references to values captured in `make`, so `make` has to
        // stay in this frame until the await is over.
        result = co_await make();
    } catch (...) {
        fault = std::current_exception();
    }
    std::vector<std::shared_ptr<ResultChannel>> waiting;
    {
        auto& table = in_flight();
        std::lock_guard lock(table.mutex);
        auto found = table.joined.find(key);
        if (found != table.joined.end()) {
            waiting = std::move(found->second);
            // The entry goes before the waiters are told, so nobody can join a list that has
            // already been taken; a request from now on starts a run of its own.
            table.joined.erase(found);
        }
    }
    for (auto& channel : waiting) {
        if (fault)
            channel->close();
        else
            // Each joined waiter has a channel of room one that gets this one value, so
            // the send cannot find it full; a waiter that gave up no longer reads it.
            (void)channel->try_send(boost::system::error_code {}, result);
    }
    if (fault)
        std::rethrow_exception(fault);
    co_return result;
}

// One byte outside tab and printable ASCII makes the result empty, so such a content type matches
// nothing and the body has to decide.
std::string visible_lower(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return {};
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

asio::awaitable<std::expected<std::string, std::string>> local_speech(bool vieneu, const fs::path& folder, const std::string& hash,
                                                                      const std::string& clean, const std::string& voice)
{
    const char* code = vieneu ? "vn" : "om";
    // The extension is known only from the server's reply, so an earlier run may have left either
    // one.
    for (const char* extension : { "ogg", "wav" }) {
        auto name = fmt::format("{}_{}.{}", code, hash, extension);
        if (cached(folder / name))
            co_return name;
    }
    const char* engine_name = vieneu ? "VieNeu" : "OmniVoice";
    bool up = vieneu ? co_await start_vieneu_server() : co_await start_omni_server();
    if (!up)
        co_return std::unexpected(fmt::format("{} chưa sẵn sàng", engine_name));
    nlohmann::ordered_json body = { { "text", clean } };
    // VieNeu is sent no voice member when the voice is empty; OmniVoice gets the member even then.
    if (!vieneu || !voice.empty())
        body["voice"] = voice;
    body["format"] = "opus";
    // Invalid UTF-8 in the text is replaced while dumping, where the default would throw.
    LocalRequest request { .url = fmt::format("http://127.0.0.1:{}/tts", vieneu ? vieneu_port() : omni_port()),
                           .json_body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                           .post = true, .limit = vieneu ? 60s : 120s, .keep_body = largest_audio };
    auto response = co_await local_http(std::move(request));
    if (response.failure != LocalFailure::none)
        co_return std::unexpected(response.error);
    if (response.status < 200 || response.status > 299)
        co_return std::unexpected(fmt::format("{} lỗi: {}", engine_name, first_characters(valid_utf8(response.body), 120)));
    if (response.body.size() < smallest_audio)
        co_return std::unexpected(std::string("Âm thanh rỗng"));
    auto name = fmt::format("{}_{}.{}", code, hash, local_audio_extension(vieneu, response.content_type, response.body));
    co_return co_await store(folder, name, std::move(response.body));
}

}

std::string normalize_engine(const std::string& engine)
{
    if (engine == "omni" || engine == "vieneu")
        return engine;
    return "google";
}

fs::path tts_cache_dir()
{
    auto folder = data_dir() / "tts-cache";
    std::error_code ec;
    // The error code keeps a folder that cannot be made from throwing here; the path is returned
    // either way.
    fs::create_directories(folder, ec);
    return folder;
}

// Three passes: each run of symbols becomes one space, then some marks between characters become
// spaces, then whitespace is collapsed and trimmed. "a_b 3.5 x-y" comes out as "a b 3.5 x y".
std::string clean_speech_text(std::string_view text)
{
    std::u32string spaced;
    bool in_run = false;
    for (char32_t c : to_code_points(text)) {
        bool symbol = is_speech_symbol(c);
        if (!symbol)
            spaced.push_back(c);
        else if (!in_run)
            spaced.push_back(U' ');
        in_run = symbol;
    }
    std::u32string marked = spaced;
    // Neighbours are read from `spaced` while changes go to `marked`, so one replacement does not
    // affect how the next mark is judged. The first and last characters lack a neighbour and are
    // left alone, as is a mark beside a space.
    for (std::size_t i = 1; i + 1 < spaced.size(); ++i) {
        char32_t c = spaced[i];
        if (c != U'-' && c != U'.' && c != U':')
            continue;
        char32_t before = spaced[i - 1];
        char32_t after = spaced[i + 1];
        if (is_unicode_space(before) || is_unicode_space(after))
            continue;
        // "10:30" keeps its colon, while "v2.x" becomes "v2 x".
        if (!(is_digit(before) && is_digit(after)))
            marked[i] = U' ';
    }
    std::u32string joined;
    std::u32string word;
    for (char32_t c : marked) {
        if (!is_unicode_space(c)) {
            word.push_back(c);
            continue;
        }
        if (!word.empty()) {
            if (!joined.empty())
                joined.push_back(U' ');
            joined += word;
            word.clear();
        }
    }
    if (!word.empty()) {
        if (!joined.empty())
            joined.push_back(U' ');
        joined += word;
    }
    return from_code_points(joined);
}

// Uses the first 10 bytes of the SHA-1 digest, giving 20 hex digits. Code and voice are hashed
// with the text, so each combination has its own file; changing the format string makes files
// already cached unreachable.
std::string speech_cache_hash(std::string_view code, std::string_view voice, std::string_view clean)
{
    auto input = fmt::format("fw1::{}::{}::{}", code, voice, clean);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < 10; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Fills each piece with whole words up to 190 code points, counted before UTF-8 encoding. Words of
// 100 and 80 join to 181; another of 20 would make 202 and so begins the next piece.
std::vector<std::string> split_speech_text(std::string_view clean)
{
    std::vector<std::string> pieces;
    std::u32string current;
    std::u32string word;
    auto take = [&] {
        if (word.empty())
            return;
        std::u32string joined = current.empty() ? word : current + U' ' + word;
        if (joined.size() <= longest_piece) {
            current = std::move(joined);
        } else {
            if (!current.empty())
                pieces.push_back(from_code_points(current));
            // A single word over the limit is kept to its first 190 code points, so no piece is
            // longer than that.
            current = word.substr(0, longest_piece);
        }
        word.clear();
    };
    for (char32_t c : to_code_points(clean)) {
        if (is_unicode_space(c))
            take();
        else
            word.push_back(c);
    }
    take();
    if (!current.empty())
        pieces.push_back(from_code_points(current));
    return pieces;
}

std::string local_audio_extension(bool vieneu, std::string_view content_type, std::string_view body)
{
    auto type = visible_lower(content_type);
    // The "OggS" mark at the start of an Ogg stream settles it even when the content type is
    // missing or wrong.
    bool ogg = type.find("ogg") != std::string::npos || body.starts_with("OggS");
    if (vieneu && type.find("opus") != std::string::npos)
        ogg = true;
    return ogg ? "ogg" : "wav";
}

asio::awaitable<std::expected<std::string, std::string>> synthesize_speech(const std::string& engine, const std::string& text,
                                                                           const std::string& voice)
{
    // The hash is taken from the cleaned text, so "a_b" and "a b" share one file, and a text of
    // symbols alone is refused as empty.
    auto clean = clean_speech_text(text);
    if (clean.empty())
        co_return std::unexpected(std::string("Câu trống"));
    auto name = normalize_engine(engine);
    auto folder = tts_cache_dir();
    if (name == "google") {
        // The voice plays no part for Google, so requests that differ only in voice share one
        // file.
        auto hash = speech_cache_hash("gg", "vi", clean);
        // Named first: a lambda temporary inside co_await is not safe with this compiler.
        auto make = [folder, hash, clean] { return google_speech(folder, hash, clean); };
        co_return co_await joined_synthesis("gg_" + hash, std::move(make));
    }
    bool vieneu = name == "vieneu";
    auto hash = speech_cache_hash(vieneu ? "vn" : "om", voice, clean);
    auto make = [vieneu, folder, hash, clean, voice] { return local_speech(vieneu, folder, hash, clean, voice); };
    // The key is the cache name without its extension; its prefix keeps the engines apart in the
    // table.
    co_return co_await joined_synthesis((vieneu ? "vn_" : "om_") + hash, std::move(make));
}
