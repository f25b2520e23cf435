#include "game/resume.hpp"

#include "base/log.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_engine.hpp"

#include <fmt/format.h>

bool start_last_game(LineEngine& engine)
{
    // The line already serves while this job waits its turn: a game chosen in that moment
    // is newer than the one remembered, and starting the remembered one would replace it.
    if (game_mode(engine) != GameMode::none)
        return false;
    auto game = engine.settings.contains("lastGame") ? json_to_text(engine.settings["lastGame"]) : std::string();
    if (game.empty())
        return false;
    if (auto preview = engine.settings.find("openPreview"); preview != engine.settings.end() && preview->is_boolean() && !preview->get<bool>())
        return false;
    if (auto started = start_game(engine, game, false); !started) {
        log_line("warn", fmt::format("[Line {}] Không mở lại game: {}", engine.id, started.error()));
        return false;
    }
    return true;
}
