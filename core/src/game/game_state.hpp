#pragma once
// The line's game: what runs on it (or is only prepared for customising), the coin
// board and the other memory kept with it, and the game.* calls waiting for the
// rules. The engine holds it as a part.
#include "base/json.hpp"
#include "base/recent_map.hpp"
#include "base/reply_slot.hpp"
#include "base/time.hpp"
#include "game/coin_board.hpp"
#include "game/recent_events.hpp"
#include "game/running_game.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

// A game.* call the rules have not answered yet.
struct PendingGameCall {
    std::string method; // as called, "game." included
    ReplySender<RpcResult> reply;
};
inline constexpr std::size_t pending_game_calls_limit = 256;

inline constexpr std::size_t gifters_capacity = 100'000;

// A game that the core closed on its own, and why; kept until a game opens again.
struct StoppedGame {
    std::string id;
    std::string reason;
};

struct GameState {
    std::optional<RunningGame> game;
    std::optional<StoppedGame> stopped;
    bool prepared_only = false; // opened for customising: it must not react to the room
    bool reloading = false;     // a rules reload is under way
    int config_depth = 0;       // onConfig calls under way, one inside the other
    bool config_depth_warned = false;

    // Kept in core-state.json of the open game.
    CoinBoard board;
    std::string board_room_id;
    Json donors = Json::object();       // viewer key -> count
    RecentEvents recent_events;
    std::optional<std::filesystem::path> core_state_path;
    std::optional<SteadyTime> state_save_due;
    std::optional<SteadyTime> state_save_latest; // set by the first change after a write
    SteadyTime next_signature_check {};

    RecentSet gifters; // gave a gift in the current live room (gifters_capacity); not saved
    std::map<std::uint64_t, PendingGameCall> pending_calls; // at most pending_game_calls_limit
    std::uint64_t rpc_seq = 0;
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
GameMode game_mode(const LineEngine& engine);
