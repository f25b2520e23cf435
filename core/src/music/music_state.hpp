#pragma once
// What a line keeps of the music library: the shared store of the running game with
// its settings, the stores its script opened by handle, and the one pending state
// broadcast that store changes ask for. The engine holds it as a part.
#include "base/json.hpp"
#include "base/time.hpp"
#include "lines/line_engine.hpp"
#include "music/store.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

struct LineMusic {
    Json settings = Json::object(); // music-cfg.json over the defaults
    std::filesystem::path settings_path;
    std::shared_ptr<MusicStore> store;
};

struct MusicLineState {
    std::optional<LineMusic> line; // the shared store, while a game that plays it runs
    std::map<std::uint64_t, std::shared_ptr<MusicStore>> handles; // a script's own stores
    std::uint64_t handle_seq = 0; // the last handle given out
    std::optional<SteadyTime> state_push_due;
};

inline MusicLineState& music_line_state(LineEngine& engine)
{
    return engine.part<MusicLineState>();
}
