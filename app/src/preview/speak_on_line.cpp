/*
 * Reads one text aloud on one line, choosing between two paths. With a game window and an outKey
 * in the cached item, speak_on_line makes the speech file, registers a waiter, lowers the page's
 * music, tells the overlay to play the file and waits for its end report. Otherwise it asks the
 * core at the item's port, and that path uses neither the waiter nor the music count. Once the
 * music has been lowered, both the reported and the timed-out ending pass through the same step
 * that raises it again.
 */
#include "preview/speak_on_line.hpp"

#include "core/core_rpc.hpp"
#include "preview/reader_settings.hpp"
#include "preview/speech_waiters.hpp"
#include "speech/desktop_speech.hpp"
#include "speech/utf8_text.hpp"
#include "windows/game_windows.hpp"
#include "windows/shared_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

std::string item_text(const Json& item, const char* key)
{
    auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string {};
}

// Gives nothing when the member is missing or is not a whole number, which leaves speak_on_line
// without a core to fall back on.
std::optional<std::uint16_t> port_member(const Json& item)
{
    auto found = item.find("port");
    if (found == item.end())
        return std::nullopt;
    auto port = whole_number(*found);
    if (!port)
        return std::nullopt;
    return static_cast<std::uint16_t>(*port & 0xFFFF);
}

// Doubles always keep a fraction in the overlay message, so 1 goes out as 1.0.
std::string decimal(double value)
{
    // JSON has no NaN or infinity and would print null here, so such values go out as a neutral
    // 1.0.
    if (!std::isfinite(value))
        return "1.0";
    std::string text = Json(value).dump();
    // An exponent already marks a double: 1e+20 stays as it is.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

// Builds the JSON by hand so that decimal controls how the numbers look. The strings go through
// Json's dump, which adds the quotes and escapes, so they must not be quoted again in the format.
std::string speak_message(std::uint64_t id, const std::string& file, const std::string& out_key, double rate, double volume)
{
    std::string url = fmt::format("http://127.0.0.1:{}/tts-cache/{}", preview_port(), file);
    return fmt::format("{{\"id\":{},\"url\":{},\"outKey\":{},\"rate\":{},\"volume\":{}}}", id, Json(url).dump(),
                       Json(out_key).dump(), decimal(rate), decimal(volume));
}

// Puts "ok" before the report's own members. A timeout report becomes {"ok": false, "timeout":
// true, "error": ...}; a report that is not an object gives just {"ok": true}. Since the members
// are copied afterwards, an "ok" inside the report replaces the computed one.
Json window_result(const Json& report)
{
    Json result = Json::object();
    result["ok"] = !(report.is_object() && report.contains("error"));
    if (report.is_object())
        for (const auto& [key, value] : report.items())
            result[key] = value;
    return result;
}

// Only text, engine and voice travel to the core; the reader's rate and volume are not part of
// this request. The voice is null for google or when none is chosen.
asio::awaitable<std::expected<Json, std::string>> speak_through_core(std::uint16_t port, const std::string& text,
                                                                     const std::string& engine, const std::string& voice)
{
    Json params = Json::object();
    params["text"] = text;
    params["engine"] = engine;
    params["voice"] = engine == "google" || voice.empty() ? Json(nullptr) : Json(voice);
    std::string method = "core.speak";
    auto answer = co_await core_rpc(port, std::move(method), std::move(params), 60000);
    if (!answer)
        co_return std::unexpected(answer.error());
    Json result = Json::object();
    result["ok"] = true;
    result["via"] = "core";
    co_return result;
}

}

// At rate 1, 120 characters give 6 + 120 / 12 = 16 s; 12 characters give 7 and are raised to 10,
// 600 give 56 and are cut to 45. A rate that is not finite counts as 1, tested before the clamp
// because NaN would pass through it.
double speech_wait_seconds(std::size_t characters, double rate)
{
    double r = std::clamp(std::isfinite(rate) ? rate : 1.0, 0.5, 2.0);
    return std::clamp(6.0 + static_cast<double>(characters) / (12.0 * r), 10.0, 45.0);
}

// The "error" member is what makes window_result set "ok" to false.
Json speech_timeout_report(double limit)
{
    Json report = Json::object();
    report["timeout"] = true;
    report["error"] = fmt::format("cửa sổ game không báo đọc xong sau {}s", static_cast<long long>(std::nearbyint(limit)));
    return report;
}

// Sends the state rather than the step: with two overlapping items the page stays lowered until
// the second one ends. No count means no script is run.
void duck_game_audio(std::uint32_t line, std::int32_t step)
{
    auto count = change_duck_count(line, step);
    if (!count)
        return;
    eval_in_game_window(line, fmt::format("window.__fwDuck && window.__fwDuck({})", *count > 0 ? "true" : "false"));
}

asio::awaitable<std::expected<Json, std::string>> speak_on_line(std::uint32_t line, std::string text)
{
    ReaderSettings reader = reader_settings();
    std::string engine = normalize_engine(reader.engine);
    Json item = cached_line(line);
    std::string out_key = item_text(item, "outKey");
    auto port = port_member(item);

    if (!find_game_window(line) || out_key.empty()) {
        if (!port)
            co_return std::unexpected("Chưa mở cửa sổ game của line này");
        co_return co_await speak_through_core(*port, text, engine, reader.voice);
    }

    // Done before an id is taken or the music lowered, so a failure here leaves nothing to undo.
    auto file = co_await synthesize_speech(engine, text, reader.voice);
    if (!file)
        co_return std::unexpected(file.error());
    std::uint64_t id = take_sequence_value();
    // The waiter must be registered before the overlay is told to speak; a report that came
    // earlier would find no slot and be lost.
    auto slot = add_speech_waiter(id);
    duck_game_audio(line, +1);
    eval_in_game_window(line, fmt::format("window.__fwOv && window.__fwOv.speak({})",
                                          speak_message(id, *file, out_key, reader.rate, reader.volume)));

    // Counts code points, not bytes: an accented Vietnamese letter takes several bytes but is read
    // as one character.
    double limit = speech_wait_seconds(to_code_points(text).size(), reader.rate);
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
    auto report = co_await wait_speech_end(slot, wait);
    if (!report) {
        // Also reached when a newer waiter replaced this one. Once the id is gone,
        // deliver_speech_end answers false to a late report.
        remove_speech_waiter(id);
        // The item itself is named too: one still being prepared must not start after this.
        eval_in_game_window(line, fmt::format("window.__fwOv && window.__fwOv.stop({})", id));
        report = speech_timeout_report(limit);
    }
    duck_game_audio(line, -1);
    co_return window_result(*report);
}
