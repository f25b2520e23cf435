/*
 * Turns one text into audio bytes by asking a speech engine over HTTP. For Google the text is
 * first cut into pieces, each fetched with its own request, and the bodies are appended in order;
 * a local engine gets the whole text in one JSON request. Both paths check a transport error, the
 * status and a body error in that order, and hand a failure back as text in SpeechOutcome.
 */
#include "speech/speech_engines.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "speech/speech_settings.hpp"
#include "tiktok/web_client.hpp"

#include <fmt/format.h>

namespace {

bool success_status(long status)
{
    return status >= 200 && status <= 299;
}

} // namespace

std::string_view engine_label(TtsEngine engine)
{
    switch (engine) {
    case TtsEngine::vieneu:
        return "VieNeu";
    case TtsEngine::omni:
        return "OmniVoice";
    default:
        return "Google";
    }
}

// Sizes are counted in code points, not UTF-8 bytes, so a letter of several bytes counts once.
// With 185 characters gathered, a word of 4 still fits (185 + 1 + 4 = 190), while a word of 5
// makes 191, so the gathered piece is stored and the word starts the next.
std::vector<std::string> google_speech_pieces(std::string_view text)
{
    std::vector<std::string> pieces;
    std::u32string current;
    std::u32string word;
    auto take_word = [&] {
        if (word.empty())
            return;
        std::u32string candidate = current.empty() ? word : current + U' ' + word;
        if (candidate.size() > google_piece_length) {
            if (!current.empty())
                pieces.push_back(from_code_points(current));
            // A single word longer than the limit is kept to its first 190 characters, so no piece
            // can exceed it.
            current = word.substr(0, google_piece_length);
        } else {
            current = std::move(candidate);
        }
        word.clear();
    };
    for (char32_t c : to_code_points(text)) {
        if (is_unicode_space(c))
            take_word();
        else
            word.push_back(c);
    }
    take_word();
    if (!current.empty())
        pieces.push_back(from_code_points(current));
    return pieces;
}

std::string local_speech_body(std::string_view text, std::string_view voice)
{
    Json body = Json::object();
    body["text"] = std::string(text);
    if (!voice.empty())
        body["voice"] = std::string(voice);
    body["format"] = "opus";
    return json_dump(body);
}

std::string local_audio_extension(std::string_view content_type, std::string_view body)
{
    // A header value that fails the visibility check counts as absent, and the body's own mark
    // then decides.
    std::string type = is_visible_header_value(content_type) ? to_lower_ascii(content_type) : std::string();
    if (type.find("ogg") != std::string::npos || type.find("opus") != std::string::npos)
        return "ogg";
    if (body.starts_with("OggS"))
        return "ogg";
    return "wav";
}

asio::awaitable<SpeechOutcome> request_google_speech(std::string text, std::string voice)
{
    auto const& settings = speech_settings();
    auto pieces = google_speech_pieces(text);
    if (pieces.size() > google_piece_limit)
        pieces.resize(google_piece_limit);
    SpeechAudio audio { {}, "mp3" };
    // One failed piece ends the whole request and drops the bytes already gathered, so a caller
    // gets the audio of all requested pieces or an error.
    for (auto const& piece : pieces) {
        TiktokRequest request;
        request.url = settings.google_site + "/translate_tts?"
            + form_query({ { "ie", "UTF-8" }, { "client", "tw-ob" }, { "tl", voice == "en" ? "en" : "vi" }, { "q", piece } });
        request.headers = { { "User-Agent", "Mozilla/5.0" } };
        request.time_limit = settings.google_limit;
        request.body_limit = google_piece_bytes;
        request.client_label = "http google";
        request.idle_limit = std::chrono::seconds(60);
        auto answer = co_await tiktok_web_client().get(std::move(request));
        if (!answer)
            co_return std::unexpected(answer.error());
        if (!success_status(answer->status))
            co_return std::unexpected(fmt::format("Google từ chối ({})", answer->status));
        if (answer->body_error)
            co_return std::unexpected(*answer->body_error);
        audio.bytes += answer->body;
    }
    co_return audio;
}

asio::awaitable<SpeechOutcome> request_local_speech(TtsEngine engine, std::string text, std::string voice)
{
    auto const& settings = speech_settings();
    TiktokRequest request;
    request.url = engine == TtsEngine::omni ? settings.omni_url : settings.vieneu_url;
    request.headers = { { "Content-Type", "application/json" } };
    request.time_limit = settings.local_limit;
    request.body_limit = local_answer_bytes;
    request.client_label = "http vieneu";
    request.idle_limit = std::chrono::seconds(90);
    auto body = local_speech_body(text, voice);
    auto answer = co_await tiktok_web_client().post(std::move(request), std::move(body));
    if (!answer)
        co_return std::unexpected(answer.error());
    if (!success_status(answer->status))
        co_return std::unexpected(fmt::format("{} lỗi {}", engine_label(engine), answer->status));
    if (answer->body_error)
        co_return std::unexpected(*answer->body_error);
    // The extension is worked out before the next line moves the body away, since it may depend on
    // the body's first bytes.
    auto extension = local_audio_extension(answer->header("Content-Type").value_or(""), answer->body);
    co_return SpeechAudio { std::move(answer->body), std::move(extension) };
}
