#pragma once
// The state a line thread owns and lends to every job, live event and tick. Only
// that thread touches it; other threads see the copies it publishes in LineShared.
//
// The engine itself holds what every subsystem needs. Each subsystem keeps its own
// state in a struct of its own (the live session, the running game, ...), which the
// engine holds as a part: `engine.part<LiveSession>()` makes it on first use, default
// constructed, and keeps it for the engine's life. The subsystem's header offers an
// accessor (`live_session(engine)`), so nothing here names the subsystems above.
#include "base/json.hpp"
#include "base/time.hpp"
#include "lines/line.hpp"
#include "lines/line_hooks.hpp"
#include "tiktok/event_sender.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

struct LineScript; // the line's script machine, owned by the line thread
class LineWiring;  // its methods, host functions, snapshot members and tick steps (script/line_wiring.hpp)

struct ScriptTimer {
    SteadyTime due;
    std::uint64_t id;
    friend bool operator>(const ScriptTimer& a, const ScriptTimer& b)
    {
        return a.due != b.due ? a.due > b.due : a.id > b.id;
    }
};
// Earliest due first, ties by the lower id.
using ScriptTimerQueue = std::priority_queue<ScriptTimer, std::vector<ScriptTimer>, std::greater<ScriptTimer>>;

// The index of a part type among all parts of every engine; fixed on first use.
std::size_t next_engine_part_index();
template<class Part>
std::size_t engine_part_index()
{
    static const std::size_t index = next_engine_part_index();
    return index;
}

struct LineEngine {
    // Fixed at set-up.
    std::uint32_t id = 0;
    std::uint16_t port = 0;
    std::shared_ptr<LineShared> shared;
    CommandSender self;                   // posts to this very line, to run after the current message
    std::shared_ptr<EventChannel> events; // handed to the tasks that produce live events
    std::filesystem::path line_dir;
    std::filesystem::path core_json_path;
    LineScript* script = nullptr; // set once the machine is built; lives as long as the thread
    std::shared_ptr<const LineWiring> wiring;
    LineHooks hooks; // the wiring's, for the subsystems below it

    Json settings = Json::object(); // core.json over its defaults

    // Loop deadlines: the once-a-second tick and the script timers.
    SteadyTime tick_at {};
    std::unordered_map<std::uint64_t, SteadyTime> timer_due;
    ScriptTimerQueue timer_queue;

    // The state of one subsystem, made on first use.
    template<class Part>
    Part& part()
    {
        return find_or_make<Part>();
    }
    template<class Part>
    const Part& part() const
    {
        return find_or_make<Part>();
    }

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
    };
    template<class Part>
    struct Holder final : HolderBase {
        Part value {};
    };
    template<class Part>
    Part& find_or_make() const
    {
        auto index = engine_part_index<Part>();
        if (index >= parts_.size())
            parts_.resize(index + 1);
        auto& slot = parts_[index];
        if (!slot)
            slot = std::make_unique<Holder<Part>>();
        return static_cast<Holder<Part>&>(*slot).value;
    }
    // Made on first use, also from a const engine: a part is there as soon as it is asked for.
    mutable std::vector<std::unique_ptr<HolderBase>> parts_;
};
