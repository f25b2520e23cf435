/*
 * Gathers the tables that lines are run from and aborts the program when they contradict each
 * other. The add_ methods refuse a repeated name before a row goes in; snapshot members and tick
 * steps are also kept sorted by phase as they arrive. order_host_functions belongs after the last
 * host function was added, since it demands a complete list. line_tick then walks the finished
 * steps from front to back.
 */
#include "script/line_wiring.hpp"

#include "lines/line_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

[[noreturn]] void wiring_fault(const char* what, std::string_view name)
{
    // The length is passed along because a string_view need not end in a null character.
    std::fprintf(stderr, "line wiring: %s %.*s\n", what, static_cast<int>(name.size()), name.data());
    std::abort();
}

template<class Row>
void refuse_second_name(const std::vector<Row>& rows, std::string_view name, const char* what)
{
    if (std::ranges::any_of(rows, [&](const Row& row) { return row.name == name; }))
        wiring_fault(what, name);
}

// After every row of the same or an earlier phase, so a phase keeps the order of adding.
template<class Row, class Phase>
void insert_in_phase(std::vector<Row>& rows, Row row)
{
    // Needs rows already sorted by phase, which holds as long as rows enter only through here.
    // With phases 1, 1, 2 in the table, a new row of phase 1 lands third, before the 2.
    auto place = std::ranges::upper_bound(rows, row.phase, std::less<Phase> {}, &Row::phase);
    rows.insert(place, row);
}

} // namespace

void LineWiring::add_method(std::string_view name, RpcMethod method)
{
    // The map and the name list keep views, not copies, so the text of a name must live as long as
    // the wiring.
    if (!methods_.emplace(name, method).second)
        wiring_fault("two methods named", name);
    method_names_.push_back(name);
}

void LineWiring::add_host_function(std::string_view name, HostBody body)
{
    refuse_second_name(host_functions_, name, "two host functions named");
    host_functions_.emplace_back(name, body);
}

void LineWiring::add_host_function(std::string_view name, PlainHostBody body)
{
    refuse_second_name(host_functions_, name, "two host functions named");
    host_functions_.emplace_back(name, body);
}

void LineWiring::add_snapshot_member(SnapshotPhase phase, std::string_view name, SnapshotMemberBuild build)
{
    refuse_second_name(snapshot_members_, name, "two snapshot members named");
    insert_in_phase<SnapshotMemberRow, SnapshotPhase>(snapshot_members_, { phase, name, build });
}

void LineWiring::add_tick_step(TickPhase phase, std::string_view name, TickStep step)
{
    refuse_second_name(tick_steps_, name, "two tick steps named");
    insert_in_phase<TickStepRow, TickPhase>(tick_steps_, { phase, name, step });
}

// Accepts only a permutation of the added names. With a, b and c added, the order "c, a" aborts
// naming b, "c, a, a" aborts at the second a, and "c, a, d" aborts at d.
void LineWiring::order_host_functions(std::span<const std::string_view> order)
{
    std::vector<HostFunctionRow> ordered;
    std::set<std::string_view> named;
    for (auto name : order) {
        if (!named.insert(name).second)
            wiring_fault("the order names twice the host function", name);
        auto found = std::ranges::find(host_functions_, name, &HostFunctionRow::name);
        if (found == host_functions_.end())
            wiring_fault("no subsystem added the host function", name);
        ordered.push_back(*found);
    }
    for (auto const& row : host_functions_)
        if (!named.contains(row.name))
            wiring_fault("the order leaves out the host function", row.name);
    // Replaces the table only after both checks. A host function added later would go at the end,
    // outside the given order.
    host_functions_ = std::move(ordered);
}

RpcMethod LineWiring::find_method(std::string_view name) const
{
    auto found = methods_.find(name);
    return found == methods_.end() ? nullptr : found->second;
}

void line_tick(LineEngine& engine)
{
    // Steps run in table order; if one throws, those after it do not run in this tick.
    for (auto const& row : engine.wiring->tick_steps())
        row.step(engine);
}
