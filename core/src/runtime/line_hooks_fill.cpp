// Connects the hooks that lines/ declares to the line commands that serve them.
#include "commands/broadcast.hpp"
#include "commands/snapshot.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_hooks.hpp"

namespace {

const bool filled = [] {
    auto& hooks = line_hooks();
    hooks.notify = [](LineEngine& engine, std::string_view method, const Json& params) {
        broadcast_to_clients(*engine.shared, method, params);
    };
    hooks.push_state = push_line_state;
    hooks.snapshot = build_state_snapshot;
    return true;
}();

} // namespace
