/*
 * Keeps the game lines in step with the program in two ways. The reader's engine and voice go to
 * each line's core by RPC, but only when they differ from what was last sent there; the signatures
 * behind that check are shared under a mutex. Overlay data is built per line in an endless loop
 * and evaluated in its game window when that line's turn comes.
 */
#include "preview/reader_voice.hpp"

#include "base/environment.hpp"
#include "base/pause.hpp"
#include "core/core_rpc.hpp"
#include "preview/reader_settings.hpp"
#include "speech/desktop_speech.hpp"
#include "windows/game_windows.hpp"
#include "windows/shared_state.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace {

using namespace std::chrono_literals;

struct VoiceSent {
    std::mutex mutex;
    std::map<std::uint32_t, std::string> signatures;
};

VoiceSent& voice_sent()
{
    static VoiceSent value;
    return value;
}

// True when the line's signature was set now (it differed, or force).
bool record_signature(std::uint32_t line, const std::string& signature, bool force)
{
    auto& sent = voice_sent();
    std::lock_guard lock(sent.mutex);
    // A new line starts with an empty signature, which never equals a real one because those
    // contain "|", so its first sync sends.
    auto& stored = sent.signatures[line];
    if (!force && stored == signature)
        return false;
    stored = signature;
    return true;
}

void forget_signature(std::uint32_t line)
{
    auto& sent = voice_sent();
    std::lock_guard lock(sent.mutex);
    sent.signatures.erase(line);
}

// Takes its strings by value because it runs on after the caller returned. The signature was
// stored before sending, so a failure must forget it, or the next sync would skip this line.
asio::awaitable<void> push_reader_voice(std::string engine, std::string voice, std::uint16_t port, std::uint32_t line)
{
    Json params = Json::object();
    params["ttsEngine"] = engine;
    params["ttsVoice"] = voice;
    std::string method = "core.updateSettings";
    auto answer = co_await core_rpc(port, std::move(method), std::move(params), 4000);
    if (!answer)
        forget_signature(line);
}

bool fan_board_on(const Json& data)
{
    if (!data.is_object())
        return false;
    auto fan = data.find("fan");
    if (fan == data.end() || !fan->is_object())
        return false;
    auto on = fan->find("on");
    return on != fan->end() && on->is_boolean() && on->get<bool>();
}

}

void sync_reader_voice(bool force)
{
    ReaderSettings reader = reader_settings();
    std::string engine = normalize_engine(reader.engine);
    // With google the voice is fixed, so changing the voice setting then causes no new push.
    std::string voice = engine == "google" ? std::string("vi") : reader.voice;
    std::string signature = fmt::format("{}|{}", engine, voice);
    for (const auto& item : lines_cache_copy()) {
        if (!item.is_object() || !item.contains("id") || !item.contains("port"))
            continue;
        auto id = whole_number(item["id"]);
        auto port = whole_number(item["port"]);
        if (!id || !port)
            continue;
        auto line = static_cast<std::uint32_t>(*id);
        if (!record_signature(line, signature, force))
            continue;
        spawn_task(push_reader_voice(engine, voice, static_cast<std::uint16_t>(*port & 0xFFFF), line), "push_reader_voice");
    }
}

// Makes the next sync send to every usable line again, even without force.
void clear_reader_voice_sent()
{
    auto& sent = voice_sent();
    std::lock_guard lock(sent.mutex);
    sent.signatures.clear();
}

asio::awaitable<void> push_overlay_data(OverlayDataBuilder build)
{
    auto refresh = environment::overlay_refresh();
    auto pass_pause = environment::overlay_pass();
    for (;;) {
        for (std::uint32_t line : game_window_lines()) {
            Json data = build ? build(cached_line(line)) : Json::object();
            std::string text = data.dump();
            // The dumped text goes along with the turn request, together with the fan board's
            // state and the refresh interval.
            if (take_overlay_turn(line, text, fan_board_on(data), refresh))
                // As a JSON string parsed in the page: a key of the data can never act as a prototype there.
                eval_in_game_window(line, fmt::format("window.__fwOv && window.__fwOv.data(JSON.parse({}))", Json(text).dump()));
        }
        co_await pause_for(pass_pause);
    }
}
