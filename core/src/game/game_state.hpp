#pragma once
// The line's game: what runs on it (or is only prepared for customising). The game
// life cycle fills it; the engine holds it as a part.
#include "base/json.hpp"
#include "lines/line_engine.hpp"

#include <filesystem>
#include <optional>
#include <string>

struct RunningGame {
    std::string id;
    std::filesystem::path folder;
    Json meta = Json::object(); // game.json
};

struct GameState {
    std::optional<RunningGame> game;
    bool prepared_only = false; // opened for customising: it must not react to the room
};

inline GameState& game_state(LineEngine& engine)
{
    return engine.part<GameState>();
}
inline const GameState& game_state(const LineEngine& engine)
{
    return engine.part<GameState>();
}

// A game is loaded and not only prepared.
bool game_running(const LineEngine& engine);
