#pragma once
// What every line is made of beyond its engine: the JSON-RPC methods, the host
// functions on __fw, the members of the state snapshot, the steps of the tick and the
// hooks that subsystems below the line commands call upward. runtime/line_wiring.cpp
// builds it once from one add_ function per subsystem and gives it to every line;
// a test can build one from a few subsystems only.
//
// A name given twice (of a method, host function, snapshot member or tick step) is a
// fault of the build, not of the input: the program stops at once, saying which.
#include "lines/line_hooks.hpp"
#include "lines/line_tables.hpp"
#include "script/host_functions.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

class LineWiring {
public:
    void add_method(std::string_view name, RpcMethod method);
    void add_host_function(std::string_view name, HostBody body);
    void add_host_function(std::string_view name, PlainHostBody body);
    void add_snapshot_member(SnapshotPhase phase, std::string_view name, SnapshotMemberBuild build);
    void add_tick_step(TickPhase phase, std::string_view name, TickStep step);

    // Puts the host functions in the order scripts see them in Object.keys(__fw). Each
    // added function is named once in `order`, and each name there has a function.
    void order_host_functions(std::span<const std::string_view> order);

    // Nothing when no subsystem added the name.
    RpcMethod find_method(std::string_view name) const;
    // In the order they were added.
    const std::vector<std::string_view>& method_names() const { return method_names_; }
    const std::vector<HostFunctionRow>& host_functions() const { return host_functions_; }
    // Phase by phase.
    const std::vector<SnapshotMemberRow>& snapshot_members() const { return snapshot_members_; }
    const std::vector<TickStepRow>& tick_steps() const { return tick_steps_; }

    LineHooks hooks;

private:
    std::unordered_map<std::string_view, RpcMethod> methods_;
    std::vector<std::string_view> method_names_;
    std::vector<HostFunctionRow> host_functions_;
    std::vector<SnapshotMemberRow> snapshot_members_;
    std::vector<TickStepRow> tick_steps_;
};

// Runs the tick steps of the line's wiring, phase by phase.
void line_tick(LineEngine& engine);
