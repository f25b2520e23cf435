/*
 * Starts the OmniVoice server when a listed game brings voices for it. Each look at the lines
 * passes a chain of checks, from the engine's state through the game folders and the installation
 * to a time limit, and the start itself runs as a separate task so the caller does not wait for
 * it.
 */
#include "windows/omni_auto_start.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "speech/engine_paths.hpp"
#include "speech/speech_servers.hpp"
#include "speech/speech_state.hpp"

#include <cstdint>
#include <mutex>
#include <system_error>

namespace {

// When the last start of this watch was made (ms since 1970); 0 before any.
struct LastOmniAutoStart {
    std::mutex mutex;
    std::int64_t at = 0;
};

LastOmniAutoStart& last_start()
{
    static LastOmniAutoStart value;
    return value;
}

bool omni_left_alone()
{
    auto& state = omni_state();
    std::lock_guard lock(state.lock);
    return state.installing || state.starting || state.status == SpeechStatus::ready || state.status == SpeechStatus::off;
}

// Checks and records the time under one lock, so two callers cannot both get the turn. After a
// start at 100,000 ms the next is allowed from 160,000 ms, whether or not the first succeeded.
bool take_start_turn()
{
    auto& last = last_start();
    std::lock_guard lock(last.mutex);
    std::int64_t now = now_ms();
    if (now - last.at <= 59'999)
        return false;
    last.at = now;
    return true;
}

asio::awaitable<void> start_omni_quietly()
{
    // Its outcome reaches the engine's status; this watch only tries again later.
    (void)co_await start_omni_server();
}

}

std::optional<std::string> running_game_name(const Json& item)
{
    if (!item.is_object())
        return std::nullopt;
    auto game = item.find("game");
    if (game == item.end())
        return std::nullopt;
    if (game->is_string())
        return game->get<std::string>();
    if (game->is_object()) {
        auto id = game->find("id");
        if (id != game->end() && id->is_string())
            return id->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> game_with_omni_voices(const std::vector<Json>& items, const std::filesystem::path& games)
{
    for (const auto& item : items) {
        auto name = running_game_name(item);
        // An empty name would make the path point into `games` itself.
        if (!name || name->empty() || name->find_first_of("/\\.") != std::string::npos)
            continue;
        std::error_code error;
        if (std::filesystem::exists(games / *name / "omni_voices.json", error))
            return name;
    }
    return std::nullopt;
}

void auto_start_omni(const std::vector<Json>& items)
{
    if (omni_left_alone())
        return;
    if (!game_with_omni_voices(items, resolve_app_root() / "games"))
        return;
    if (!omni_installed() || !omni_model_present())
        return;
    // Asked last, because asking uses up the turn: a look that fails an earlier check must not
    // delay a later start.
    if (take_start_turn())
        spawn_task(start_omni_quietly(), "start_omni_server");
}
