// The line's wiring: what a line is made of, its phases, and names given twice.
#include "commands/commands_wiring.hpp"
#include "commands/dispatch.hpp"
#include "commands/snapshot.hpp"
#include "runtime/line_wiring.hpp"
#include "runtime/lines_admin.hpp"
#include "script_support.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace script_test;

namespace {

// Fills the place of a snapshot member where only its name and position are looked at.
Json no_line(LineEngine&)
{
    return nullptr;
}

void no_step(LineEngine&) { }

// Serves both snapshot members and tick steps, as it needs nothing of a row but its name.
template<class Row>
std::vector<std::string_view> names_of(const std::vector<Row>& rows)
{
    std::vector<std::string_view> names;
    for (auto const& row : rows)
        names.push_back(row.name);
    return names;
}

// Keys come in the object's own order, so comparing the lists also checks the order of the
// snapshot.
std::vector<std::string> member_keys(const Json& object)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

} // namespace

TEST(LineWiring, ALineOfAFewSubsystemsHasTheirPartsOnly)
{
    LineWiring wiring;
    add_script_host_functions(wiring);
    add_event_host_functions(wiring);
    add_line_snapshot_members(wiring);
    add_lines_admin(wiring);
    // The wiring is finished before the line is made and handed over as shared and const, so it
    // cannot change under the running line.
    auto line = create_line(160, 41160, start_named_thread, read_line_settings(), std::make_shared<const LineWiring>(std::move(wiring))).value();

    // The engine is read inside a job on the line, and only a plain Json comes back to the test.
    // Asking typeof for a name that was never added gives "undefined" instead of an error, so one
    // script can check present and absent functions together.
    auto seen = run_sync(ask_line(*line, [](LineEngine& engine) {
        auto fw = evaluate_text(engine, "export default ['log', 'emit', 'execFile', 'connected', 'say', 'musicNew']"
                                        ".map((name) => typeof __fw[name]).join(' ');");
        return Json { { "fw", fw }, { "snapshot", build_state_snapshot(engine) } };
    }));
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["fw"], "function function function undefined undefined undefined");
    EXPECT_EQ(member_keys((*seen)["snapshot"]), (std::vector<std::string> { "line", "settings", "recentEvents" }));

    auto listed = run_sync(request_line_rpc(*line, "lines.list", Json::object()));
    EXPECT_TRUE(listed) << listed.error();
    // No subsystem added here brings this method, so the call must come back with an error naming
    // it instead of waiting.
    auto absent = run_sync(request_line_rpc(*line, "live.connect", Json::object()));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "Không có lệnh: live.connect");
    stop_line(line);
}

TEST(LineWiring, PhasesOrderTheSnapshotAndTheTickAndKeepTheOrderOfAddingWithin)
{
    LineWiring wiring;
    // The members are added out of phase order: e goes in first and comes out last, while l1 stays
    // ahead of l2 although a was added between them.
    wiring.add_snapshot_member(SnapshotPhase::events, "e", no_line);
    wiring.add_snapshot_member(SnapshotPhase::live, "l1", no_line);
    wiring.add_snapshot_member(SnapshotPhase::line, "a", no_line);
    wiring.add_snapshot_member(SnapshotPhase::live, "l2", no_line);
    // The same holds for steps: p is added first but publish is the last phase here, and s1 and s2
    // keep their order around c.
    wiring.add_tick_step(TickPhase::publish, "p", no_step);
    wiring.add_tick_step(TickPhase::save, "s1", no_step);
    wiring.add_tick_step(TickPhase::connect, "c", no_step);
    wiring.add_tick_step(TickPhase::save, "s2", no_step);
    EXPECT_EQ(names_of(wiring.snapshot_members()), (std::vector<std::string_view> { "a", "l1", "l2", "e" }));
    EXPECT_EQ(names_of(wiring.tick_steps()), (std::vector<std::string_view> { "s1", "s2", "c", "p" }));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the ending of this
// name matters.
TEST(LineWiringDeathTest, ANameGivenTwiceStopsTheProgramNamingIt)
{
    // In this style the child process starts the test program anew, which avoids forking a process
    // that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*add)(LineWiring&);
        const char* text;
    };
    // The text is a pattern looked for in the child's error output. When a whole group is added
    // twice, the name reported is the first to clash, such as lines.add.
    const Case cases[] = {
        { [](LineWiring& w) { add_lines_admin(w); add_lines_admin(w); }, "two methods named lines.add" },
        { [](LineWiring& w) { add_event_host_functions(w); add_event_host_functions(w); }, "two host functions named emit" },
        { [](LineWiring& w) { add_line_snapshot_members(w); add_line_snapshot_members(w); }, "two snapshot members named line" },
        { [](LineWiring& w) { w.add_tick_step(TickPhase::watch, "x", no_step); w.add_tick_step(TickPhase::save, "x", no_step); },
            "two tick steps named x" },
        { [](LineWiring& w) {
             add_event_host_functions(w);
             w.order_host_functions(std::array<std::string_view, 3> { "emit", "reloadScreens", "emit" });
         },
            "the order names twice the host function emit" },
        { [](LineWiring& w) {
             add_event_host_functions(w);
             // An order has to name each host function exactly once: broadcastState was added but
             // is not listed here.
             w.order_host_functions(std::array<std::string_view, 2> { "emit", "reloadScreens" });
         },
            "the order leaves out the host function broadcastState" },
        { [](LineWiring& w) {
             add_event_host_functions(w);
             // The opposite case: all three added functions are listed, but say was never added.
             w.order_host_functions(std::array<std::string_view, 4> { "emit", "broadcastState", "reloadScreens", "say" });
         },
            "no subsystem added the host function say" },
    };
    // Each row runs in a child process, so its fatal stop does not end the loop.
    for (auto const& c : cases)
        EXPECT_DEATH(
            {
                LineWiring wiring;
                c.add(wiring);
            },
            c.text);
}

// The listing beside the wiring is what a newcomer reads first; it must not drift.
TEST(LineWiring, TheListingFileIsTheWiring)
{
    auto listing = source_dir() / "core" / "src" / "runtime" / "line_wiring.txt";
    auto wanted = describe_line_wiring(*core_line_wiring());
    // When the variable is set, the listing is written first and the comparison below then reads
    // the new text. The temporary stream closes at the end of the statement, so the file is
    // complete by then.
    if (std::getenv("FW_WRITE_WIRING_LIST"))
        std::ofstream(listing, std::ios::binary) << wanted;
    EXPECT_EQ(script_test::read_file(listing), wanted) << "run core_tests with FW_WRITE_WIRING_LIST=1 to write " << listing;
}
