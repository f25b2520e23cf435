// Loading a game's rules into a line and the stage / commit / swap / unload protocol,
// driven through the line's job interface as the game life cycle will drive it.
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "game/rules_calls.hpp"
#include "script/game_scripts.hpp"
#include "script/rules_loader.hpp"
#include "rename_gate.hpp"
#include "script_support.hpp"

#include <ctime>
#include <future>

#include <sys/stat.h>

using namespace script_test;
namespace fs = std::filesystem;

namespace {

// Sets the time limit for script calls while it is in scope. The variable belongs to the whole
// process, and the end of the scope removes it, so a value set before the test is not put back.
// Declare it before the TestLine: the line then boots under the limit and is gone before the limit
// is.
struct CallLimit {
    explicit CallLimit(const char* ms) { ::setenv("FW_SCRIPT_CALL_LIMIT_MS", ms, 1); }
    ~CallLimit() { ::unsetenv("FW_SCRIPT_CALL_LIMIT_MS"); }
};

// The same for the heap limit, given in MiB. It too has to stand before the TestLine whose engine
// is to have the limit.
struct HeapLimit {
    explicit HeapLimit(const char* mib) { ::setenv("FW_SCRIPT_HEAP_LIMIT_MB", mib, 1); }
    ~HeapLimit() { ::unsetenv("FW_SCRIPT_HEAP_LIMIT_MB"); }
};

// The id serves as name and as fixture folder alike. The state file lies directly in the data
// folder, which is where the tests look for what was saved.
Json info_for(const std::string& id, const fs::path& data)
{
    return Json { { "id", id }, { "dir", (fixture_games() / id).string() }, { "dataDir", data.string() },
        { "meta", Json { { "name", id } } }, { "stateFile", (data / "state.json").string() } };
}

// The loader takes the game's folder name from this path and finds the scripts stored under that
// name. The file itself need not exist: several tests below hand their sources over with
// set_game_scripts.
Json manifest_for(const std::string& folder)
{
    return Json { { "rulesFile", (fixture_games() / folder / "rules.js").string() } };
}

// Makes the staged rules the running ones, with the given state. The host's answer is dropped and
// only a failure is passed on.
std::expected<void, std::string> commit(LineEngine& engine, const Json& state)
{
    std::array<jsrt::CallArg, 3> args { json_dump(state), std::string("{}"), std::string("{}") };
    auto done = call_host(engine, "commit", args);
    if (!done)
        return std::unexpected(done.error());
    return {};
}

// Puts staged rules in the place of the running ones. Unlike commit it passes no state, because
// the running game's state stays and only gains the keys it lacks.
std::expected<void, std::string> swap(LineEngine& engine)
{
    std::array<jsrt::CallArg, 2> args { std::string("{}"), std::string("{}") };
    auto done = call_host(engine, "swap", args);
    if (!done)
        return std::unexpected(done.error());
    return {};
}

// What the life cycle does to start a game: stage its rules, commit their default state.
std::expected<StageReport, std::string> start_game_rules(LineEngine& engine, const std::string& id, const fs::path& data)
{
    // The line has its game before the load begins, so code that runs while the module is
    // evaluated already finds it there.
    game_state(engine).game = RunningGame { .id = id };
    auto report = load_rules_module(engine, manifest_for(id), info_for(id, data));
    // A load that failed can already have armed timers or started loops while it was evaluated.
    // They live until the stage is cleared, so every failed load has to be followed by unstage.
    if (!report) {
        (void)call_host_action(engine, "unstage");
        return report;
    }
    // Rules without a usable default state report something other than an object, null for one;
    // the game then starts from {}.
    auto state = report->default_state.is_object() ? report->default_state : Json::object();
    if (auto committed = commit(engine, state); !committed)
        return std::unexpected(committed.error());
    return report;
}

// Keeps two cases apart: "none" is a call that gave no result, as with a missing hook or one that
// threw, and "null" is a hook that ran and returned nothing. A hook that returned the text none
// would show it in quotes.
std::string hook_text(const std::optional<Json>& result)
{
    return result ? json_dump(*result) : "none";
}

std::string source_of(const std::string& folder, const std::string& file)
{
    return read_file(fixture_games() / folder / file);
}

} // namespace

TEST(RulesLoader, AGameIsStagedCommittedCalledAndItsStateSavedOnce)
{
    // The scripts have to be stored before the load, which takes them from that store and not from
    // the fixture folder.
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "counter"));
    auto data = fresh_folder("counter-data");
    TestLine line(330);
    auto started = line.run([&](LineEngine& engine) {
        auto report = start_game_rules(engine, "counter", data);
        if (!report)
            return report.error();
        // The report keeps the default state as it was staged, so it still shows starts as 0
        // although onStart raises the count in the state that is later saved.
        return json_dump(Json { { "welcome", report->has_welcome }, { "default", report->default_state },
            { "onStart", hook_text(call_rules_hook(engine, "onStart", Json::array())) },
            { "missing", hook_text(call_rules_hook(engine, "onLike", Json::array())) } });
    });
    EXPECT_EQ(started.value_or(""), R"({"welcome":true,"default":{"count":0,"starts":0},"onStart":"null","missing":"none"})");

    // A burst of changes is written once, 1.2 s after the last of them. The write's
    // own time is compared with a reading taken before the last change, so a slow
    // machine can only make the gap longer.
    std::string count;
    // Read from the real-time clock, since the file's time is compared with it. Each round
    // overwrites the reading, so the one taken just before the third gift is what remains.
    timespec before_last {};
    for (int gift = 1; gift <= 3; ++gift) {
        ::clock_gettime(CLOCK_REALTIME, &before_last);
        count = line.run([gift](LineEngine& engine) {
                        return hook_text(call_rules_hook(engine, "onGift", Json::array({ Json { { "count", gift } } })));
                    }).value_or("");
        // The pauses are far shorter than 1.2 s, so each gift finds the save of the one before
        // still waiting and has to push it back. After the last gift there is no pause, as the
        // measured wait starts there.
        if (gift < 3)
            std::this_thread::sleep_for(150ms);
    }
    // The gifts add 1, 2 and 3 to a count that began at 0.
    EXPECT_EQ(count, "6");
    auto state_file = data / "state.json";
    auto last_state = "{\n \"count\": 6,\n \"starts\": 1\n}";
    // Waiting for the exact text, and not just for the file, makes a save with a smaller count
    // show up in the message when the time runs out.
    ASSERT_TRUE(wait_on_line(line, [&](LineEngine&) { return read_file(state_file) == last_state; }, 10s)) << read_file(state_file);
    struct stat first {};
    ::stat(state_file.c_str(), &first);
    // The nanosecond part may be negative, and the sum is still right: from 3.9 s to 5.1 s is 2 s
    // and -800 ms, which makes 1.2 s.
    auto since_change = std::chrono::seconds(first.st_mtim.tv_sec - before_last.tv_sec)
        + std::chrono::nanoseconds(first.st_mtim.tv_nsec - before_last.tv_nsec);
    // Less a little: a file's time comes from the kernel's coarse clock.
    EXPECT_GE(since_change, 1150ms);
    // Long enough to show that nothing writes it again.
    std::this_thread::sleep_for(700ms);
    struct stat later {};
    ::stat(state_file.c_str(), &later);
    // A save is written beside the file and renamed over it, so a second save with the very same
    // text would still show as another inode.
    EXPECT_EQ(first.st_ino, later.st_ino) << "written once";
    fs::remove_all(data);
}

TEST(RulesLoader, ASaveWaitingForTheDiskHoldsUpNeitherTheLineNorTheGamesLastSave)
{
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "counter"));
    auto data = fresh_folder("slow-disk-data");
    TestLine line(339);
    // Holds a save at the rename that would put state.json in place. That stands for a slow disk
    // without any real delay, and the test decides when it ends.
    RenameGate gate("state.json");
    RenameGateInUse in_use(gate);
    auto gift = [](int count) {
        return [count](LineEngine& engine) {
            return hook_text(call_rules_hook(engine, "onGift", Json::array({ Json { { "count", count } } })));
        };
    };
    // onStart is not called in this test, so the saved state at the end has starts 0.
    line.run([&](LineEngine& engine) { return start_game_rules(engine, "counter", data).has_value(); });
    EXPECT_EQ(line.run(gift(4)).value_or(""), "4");
    // The quiet wait passes, and its save is held on its way to the disk.
    ASSERT_TRUE(gate.wait_until_held());
    // Runs on a thread of its own because line.run waits for the answer. If the line itself were
    // stuck behind the held save, the test could still go on to release it.
    auto answered = std::async(std::launch::async, [&] { return line.run(gift(2)); });
    // The answer is only noted here and checked after the release. The futures wait for their
    // tasks when they are destroyed, so leaving the test while the gate is held would hang it.
    bool line_free = answered.wait_for(5s) == std::future_status::ready;
    // The game's last save, while the one before it is still held.
    auto unloaded = std::async(std::launch::async, [&] {
        return line.run([](LineEngine& engine) {
            (void)call_host_action(engine, "unload");
            game_state(engine).game.reset();
            return true;
        });
    });
    // A timeout is the wanted result: unload may not answer while its state is not on the disk.
    // 200 ms is enough to see that it waits.
    bool unload_waited = unloaded.wait_for(200ms) == std::future_status::timeout;
    // Has to come before the get calls below, since the unload cannot finish while the earlier
    // save is held.
    gate.release();
    EXPECT_TRUE(line_free) << "the line waited for the disk";
    EXPECT_EQ(answered.get().value_or(""), "6");
    EXPECT_TRUE(unloaded.get().value_or(false));
    EXPECT_TRUE(unload_waited) << "the last save was answered before it was written";
    // The held save carried count 4 and the last one carries 6. Finding 6 shows that the older
    // text did not land on top of the newer one.
    EXPECT_EQ(read_file(data / "state.json"), "{\n \"count\": 6,\n \"starts\": 0\n}");
    fs::remove_all(data);
}

TEST(RulesLoader, AReloadWithASyntaxErrorKeepsTheOldRulesAndAGoodOneSwaps)
{
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "counter"));
    auto data = fresh_folder("reload-data");
    TestLine line(331);
    auto gift = [](LineEngine& engine, int count) {
        return hook_text(call_rules_hook(engine, "onGift", Json::array({ Json { { "count", count } } })));
    };
    // The whole sequence is one job, so no timer runs between its steps and the results depend on
    // these calls alone.
    auto outcome = line.run([&](LineEngine& engine) {
        std::vector<std::string> out;
        // A failed start returns a single entry, which the size check after the job prints as its
        // message.
        if (auto report = start_game_rules(engine, "counter", data); !report)
            return std::vector<std::string> { report.error() };
        call_rules_hook(engine, "onStart", Json::array());
        out.push_back(gift(engine, 2));

        // The broken text stands in the store, but nothing of it runs: the load fails while the
        // module is compiled, and the running rules still have to answer after the unstage.
        set_game_scripts("counter", { { "./rules.js", "export default () => ({ onGift( { return 0; } });" }, { "./util.js", source_of("counter", "util.js") } });
        auto broken = load_rules_module(engine, manifest_for("counter"), info_for("counter", data));
        out.push_back(broken ? std::string("loaded") : broken.error());
        (void)call_host_action(engine, "unstage");
        call_rules_hook(engine, "onStart", Json::array()); // the old rules resume
        // The count was 2 before the failed reload and becomes 5 here, so neither the rules nor
        // their state were lost.
        out.push_back(gift(engine, 3));

        // New rules, one new state key; the factory's own timer belongs to them.
        set_game_scripts("counter", { { "./rules.js", R"(
            export default (ctx) => {
              setTimeout(() => { globalThis.factoryTimer = true; }, 30);
              return {
                defaultState: { count: 100, bonus: 7 },
                onGift(g) { ctx.state.count += 10 * g.count; return ctx.state; },
              };
            };)" } });
        // The factory runs during this load, before the swap, so its 30 ms timer is armed while
        // the old rules are still the running ones.
        auto fresh = load_rules_module(engine, manifest_for("counter"), info_for("counter", data));
        out.push_back(fresh ? json_dump(fresh->default_state) : fresh.error());
        auto swapped = swap(engine);
        out.push_back(swapped ? "swapped" : swapped.error());
        // The swapped rules add ten for each gift to the count they took over: 5 + 10 * 1 = 15.
        // Had the swap used their own default state, the answer would start from 100.
        out.push_back(gift(engine, 1));
        return out;
    });
    ASSERT_TRUE(outcome);
    // Stops here on a short list, before the fixed positions below are read.
    ASSERT_EQ(outcome->size(), 6u) << (*outcome)[0];
    EXPECT_EQ((*outcome)[0], "2");
    // In "onGift( {" the brace opens a destructuring pattern, so "return" is read as a property
    // name that needs a colon after it. Only the first line is compared because the place of the
    // error follows in the next one.
    EXPECT_EQ((*outcome)[1].substr(0, (*outcome)[1].find('\n')), "missing : after property id");
    // The place names the module with its ?t= ending, which differs for each load, so just the
    // part before it is looked for.
    EXPECT_NE((*outcome)[1].find("\n@mem:counter/rules.js?t="), std::string::npos) << (*outcome)[1];
    EXPECT_EQ((*outcome)[2], "5") << "the old rules still count";
    EXPECT_EQ((*outcome)[3], R"({"count":100,"bonus":7})");
    EXPECT_EQ((*outcome)[4], "swapped");
    // The second onStart made starts 2, and the new rules' default has no such key: keys of the
    // old state stay even when the new rules do not know them.
    EXPECT_EQ((*outcome)[5], R"({"count":15,"starts":2,"bonus":7})") << "the state stays; only the missing key is added";

    // The old rules' interval ended with the swap; the new rules' own timer did not.
    auto ticks = [&] {
        return line.run([](LineEngine& engine) { return evaluate_text(engine, "export default String(globalThis.counterTicks);"); }).value_or("");
    };
    // Waiting for the factory's timer shows first that it outlived the swap; only after that is
    // the old interval's counter checked for standing still.
    ASSERT_TRUE(wait_for_script(line, "globalThis.factoryTimer"));
    auto before = ticks();
    ASSERT_TRUE(let_timers_run(line, 150));
    EXPECT_EQ(ticks(), before);
    EXPECT_EQ(line.run([](LineEngine& engine) { return evaluate_text(engine, "export default String(globalThis.factoryTimer);"); }).value_or(""), "true");
    fs::remove_all(data);
}

TEST(RulesLoader, UnloadWritesTheStateAndEndsTheGamesTimers)
{
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "counter"));
    auto data = fresh_folder("unload-data");
    TestLine line(332);
    line.run([&](LineEngine& engine) {
        auto report = start_game_rules(engine, "counter", data);
        call_rules_hook(engine, "onStart", Json::array());
        call_rules_hook(engine, "onGift", Json::array({ Json { { "count", 4 } } }));
        return report.has_value();
    });
    // The interval must be seen running first, or a counter that stands still after the unload
    // would prove nothing.
    ASSERT_TRUE(wait_for_script(line, "globalThis.counterTicks > 0"));
    auto after_unload = line.run([](LineEngine& engine) {
        (void)call_host_action(engine, "unload");
        game_state(engine).game.reset();
        // Read in the same job as the unload, so no tick can come between the two.
        return evaluate_text(engine, "export default String(globalThis.counterTicks);");
    });
    // Written at once by unload, not 1.2 s later.
    EXPECT_EQ(read_file(data / "state.json"), "{\n \"count\": 4,\n \"starts\": 1\n}");
    ASSERT_TRUE(let_timers_run(line, 150));
    auto later = line.run([](LineEngine& engine) {
        // With no rules left the host answers null for a property, which is how the unload shows
        // that it let go of the rules object as well.
        return evaluate_text(engine, "export default String(globalThis.counterTicks) + ' ' + __host.prop('onGift');");
    });
    EXPECT_EQ(later.value_or(""), after_unload.value_or("?") + " null");
    fs::remove_all(data);
}

// What the heap holds after loads that ended each way (stopped, replaced by a reload,
// failed while evaluated), against the first reading of that kind: every load of the
// fixture holds 4 MiB, so one that stayed shows.
TEST(RulesLoader, EveryLoadThatEndsGivesItsModulesBack)
{
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "hoard"));
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "hoard-broken"));
    auto data = fresh_folder("hoard-data");
    TestLine line(363);
    // Stopped and running are the first readings of their kind; the other three are taken after
    // many rounds and are compared with the one that has as many games running.
    struct Readings {
        std::size_t stopped = 0, after_stops = 0, running = 0, after_reloads = 0, after_failures = 0;
        int loaded = 0;
    };
    // At 4 MiB a load, twenty rounds that gave nothing back would add about 80 MiB.
    constexpr int rounds = 20;
    auto readings = line.run([&](LineEngine& engine) {
        Readings read;
        auto heap = [&] { return engine.script->machine->held_bytes(); };
        auto start = [&] {
            // A failed start adds 0, so the count checked at the end shows whether the rounds
            // really loaded the game and the readings mean something.
            read.loaded += start_game_rules(engine, "hoard", data).has_value();
            settle_rules_loads(engine, RulesStep::committed);
        };
        auto stop = [&] {
            (void)call_host_action(engine, "unload");
            // Each step that ends or replaces a load is followed by this call, which is told what
            // the step was, and the heap is read only after it.
            settle_rules_loads(engine, RulesStep::unloaded);
        };
        // One full start and stop comes before the first reading, so what the first load leaves in
        // the engine for good is not taken for something held.
        start();
        stop();
        read.stopped = heap();
        for (int round = 0; round < rounds; ++round) {
            start();
            stop();
        }
        read.after_stops = heap();

        start();
        // From here on one game keeps running, so this reading includes one load's 4 MiB, and so
        // do the two it is compared with.
        read.running = heap();
        for (int round = 0; round < rounds; ++round) {
            // The swap is tried only after a good load, and the round counts only if both
            // succeeded.
            if (load_rules_module(engine, manifest_for("hoard"), info_for("hoard", data)) && swap(engine)) {
                settle_rules_loads(engine, RulesStep::committed);
                read.loaded += 1;
            }
        }
        read.after_reloads = heap();
        for (int round = 0; round < rounds; ++round) {
            // These loads fail beside the running hoard game, which stays loaded throughout; each
            // has to be unstaged, or what it built while it was evaluated would remain.
            if (!load_rules_module(engine, manifest_for("hoard-broken"), info_for("hoard-broken", data))) {
                (void)call_host_action(engine, "unstage");
                settle_rules_loads(engine, RulesStep::unstaged);
            }
        }
        read.after_failures = heap();
        return read;
    });
    ASSERT_TRUE(readings);
    // One start for the first reading, 20 in the rounds of stops, one to run and 20 reloads: 42
    // loads.
    EXPECT_EQ(readings->loaded, 2 * rounds + 2);
    // 1 MiB leaves room for small changes in the heap and is still well under the 4 MiB of a
    // single load, so even one that stayed would break a limit below.
    constexpr std::size_t margin = 1 << 20;
    // The readings see what a load holds.
    EXPECT_GT(readings->running, readings->stopped + 4 * margin);
    EXPECT_LT(readings->after_stops, readings->stopped + margin) << readings->stopped;
    EXPECT_LT(readings->after_reloads, readings->running + margin) << readings->running;
    EXPECT_LT(readings->after_failures, readings->running + margin) << readings->running;
    fs::remove_all(data);
}

// A load's code that waits on a host call, ticks on a timer and queues its own jobs
// runs no more once the load has ended, whichever way it ends, and the 4 MiB that only
// its waiting loop holds come back: before, the line settled the pending speech into the
// ended code, which credited the board, spoke again, and kept its objects alive.
TEST(RulesLoader, AnEndedLoadRunsNoMoreAndGivesBackWhatItHeld)
{
    // Gives rules with a loop that has no end of its own: it swallows errors from the speech and
    // the board, and each pass waits on a new speech. The array has 1 << 19 numbers of 8 bytes,
    // which is 4 MiB, and using its length after the wait keeps it alive. For a failed load the
    // throw comes last, when the loop and the interval have already started.
    auto ghost = [](bool fails) {
        return std::string(R"(
            export default (ctx) => {
              const bump = () => { globalThis.ghostRuns = (globalThis.ghostRuns || 0) + 1; };
              (async () => {
                const held = new Array(1 << 19).fill(0.5);
                for (;;) {
                  try { await ctx.say('xin chao'); } catch (e) {}
                  bump();
                  try { ctx.board.add('ghost', 'Ghost', '', held.length); } catch (e) {}
                  Promise.resolve().then(() => { bump(); setTimeout(bump, 1); });
                }
              })();
              setInterval(() => { bump(); ctx.emit('ghost', {}); }, 5);
              )") + (fails ? "throw new Error('hỏng');" : "") + R"(
              return { onGift() { return 'ghost'; } };
            };)";
    };
    // Rules that hold next to nothing and answer with a word of their own, so the last check can
    // tell whose rules are running.
    const std::string quiet = "export default () => ({ onGift() { return 'quiet'; } });";
    enum class Ending { stop, reload, failed_load };
    struct Case {
        const char* name;
        Ending ending;
    };
    const Case cases[] = { { "stop", Ending::stop }, { "reload", Ending::reload }, { "failed load", Ending::failed_load } };
    // Each case gets a line of its own, so heap, globals and board start afresh.
    std::uint32_t line_id = 370;
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        auto data = fresh_folder("ghost-data");
        TestLine line(line_id++);
        auto runs = [&] {
            return line.run([](LineEngine& engine) { return evaluate_text(engine, "export default String(globalThis.ghostRuns || 0);"); }).value_or("?");
        };
        // The heap to compare with must have the same game state as the end of the case: no game
        // for the stop, and the quiet rules still running for the reload and the failed load.
        auto base = line.run([&](LineEngine& engine) {
            engine.settings["ttsEnabled"] = false; // each speech is answered on the line's next turn
            set_game_scripts("ghost", { { "./rules.js", quiet } });
            (void)start_game_rules(engine, "ghost", data);
            settle_rules_loads(engine, RulesStep::committed);
            if (one.ending == Ending::stop) {
                (void)call_host_action(engine, "unload");
                settle_rules_loads(engine, RulesStep::unloaded);
            }
            return engine.script->machine->held_bytes();
        });
        ASSERT_TRUE(base);

        // Brings the ghost in by the way that fits the case: as a new game when it will be
        // stopped, else by a load over the quiet rules, which either swaps in or fails with its
        // loop and timer already started.
        auto running = line.run([&](LineEngine& engine) -> std::size_t {
            set_game_scripts("ghost", { { "./rules.js", ghost(one.ending == Ending::failed_load) } });
            if (one.ending == Ending::stop) {
                (void)start_game_rules(engine, "ghost", data);
                settle_rules_loads(engine, RulesStep::committed);
            } else if (load_rules_module(engine, manifest_for("ghost"), info_for("ghost", data))) {
                (void)swap(engine);
                settle_rules_loads(engine, RulesStep::committed);
            } else {
                // The failed load still has its loop and its timer until it is unstaged.
                return engine.script->machine->held_bytes();
            }
            return engine.script->machine->held_bytes();
        });
        ASSERT_TRUE(running);
        // The loop holds 4 MiB, and asking for 3 leaves some room. Without this check, a ghost
        // whose array was never held would pass the later one.
        EXPECT_GT(*running, *base + (3 << 20)) << "the reading sees what the loop holds";
        // More than 20 runs show that the loop, its jobs and its timers go round again and again,
        // not just once at the start.
        if (one.ending != Ending::failed_load)
            ASSERT_TRUE(wait_for_script(line, "globalThis.ghostRuns > 20")) << "the ghost runs while its load does";

        // Ends the load in the way under test. The stop leaves no game, the reload puts the quiet
        // rules back, and the unstage leaves the quiet rules that were running all along.
        auto ended = line.run([&](LineEngine& engine) {
            switch (one.ending) {
            case Ending::stop:
                (void)call_host_action(engine, "unload");
                settle_rules_loads(engine, RulesStep::unloaded);
                game_state(engine).game.reset();
                break;
            case Ending::reload:
                set_game_scripts("ghost", { { "./rules.js", quiet } });
                // If this load or swap failed, the ghost would still be running and the checks on
                // the runs and the heap would say so.
                if (load_rules_module(engine, manifest_for("ghost"), info_for("ghost", data)) && swap(engine))
                    settle_rules_loads(engine, RulesStep::committed);
                break;
            case Ending::failed_load:
                (void)call_host_action(engine, "unstage");
                settle_rules_loads(engine, RulesStep::unstaged);
                break;
            }
            return engine.script->machine->held_bytes();
        });
        ASSERT_TRUE(ended);
        // Reads the board in the line's own state, not through a script. No entry counts as 0, and
        // -1 means the job gave no answer.
        auto board_score = [&] {
            return line.run([](LineEngine& engine) {
                       auto const* entry = game_state(engine).board.find("ghost");
                       return entry ? entry->score : 0.0;
                   }).value_or(-1);
        };
        // Both numbers are taken after the load has ended and must not move again; how far they
        // got before that does not matter.
        auto runs_after = runs();
        auto score_after = board_score();
        // Long enough for many turns of the loop, its jobs and its timer.
        ASSERT_TRUE(let_timers_run(line, 300));
        // In these 300 ms the 5 ms interval alone would have come round dozens of times.
        EXPECT_EQ(runs(), runs_after);
        EXPECT_EQ(board_score(), score_after);
        // The loop queues a new job on each pass, so an empty queue shows that no part of it is
        // still going round in the engine.
        auto at_rest = line.run([](LineEngine& engine) { return !engine.script->machine->has_pending_jobs(); });
        EXPECT_EQ(at_rest.value_or(false), true);
        EXPECT_LT(*ended, *base + (1 << 20)) << "held " << *base << " before the ghost";
        // After the stop there are no rules to ask. In the other two cases the quiet ones must
        // still answer.
        if (one.ending != Ending::stop) {
            auto still = line.run([](LineEngine& engine) { return hook_text(call_rules_hook(engine, "onGift", Json::array())); });
            EXPECT_EQ(still.value_or(""), R"("quiet")");
        }
        fs::remove_all(data);
    }
}

// A game that keeps using up its heap is stopped by the line, and the heap comes back
// with the stop: the speech that its loop waited on held the loop, and with it all it
// had taken, after the stop and after the next game started.
TEST(RulesLoader, AGameStoppedForUsingUpItsHeapGivesItBack)
{
    // Stands before the TestLine, so the engine is made with the small heap.
    HeapLimit limit("64");
    auto data = fresh_folder("glutton-data");
    const std::string quiet = "export default () => ({ onGift() { return 'quiet'; } });";
    TestLine line(380);
    // The source is copied into the job, which uses it on the line. Speech is off, so the waiting
    // loop is answered soon and comes round quickly.
    auto start = [&](const std::string& source) {
        return line.run([&, source](LineEngine& engine) {
            engine.settings["ttsEnabled"] = false;
            set_game_scripts("glutton", { { "./rules.js", source } });
            (void)start_game_rules(engine, "glutton", data);
            settle_rules_loads(engine, RulesStep::committed);
            return engine.script->machine->held_bytes();
        });
    };
    // A quiet game is started and stopped first, so the reading to compare with already includes
    // what a first game leaves in the engine.
    start(quiet);
    auto base = line.run([](LineEngine& engine) {
        stop_game(engine);
        return engine.script->machine->held_bytes();
    });
    ASSERT_TRUE(base);

    // The loop keeps 48 MiB; once it has, each turn of the interval takes more than the
    // whole limit at once and holds it until it is told (a fill would take seconds on a slow
    // machine, and be cut for its time instead).
    start(R"(
        export default (ctx) => {
          let full = false;
          (async () => {
            const kept = [];
            for (;;) {
              try { await ctx.say('xin chao'); } catch (e) {}
              if (kept.length < 24) kept.push(new Array(1 << 18).fill(kept.length));
              full = kept.length === 24;
            }
          })();
          setInterval(() => {
            if (!full) return;
            try { const big = new Float64Array(1 << 23); for (;;) big[0] += 1; } catch (e) {}
          }, 10);
          return {};
        };)");
    // The loop keeps 24 arrays of 1 << 18 values at 8 bytes, 2 MiB each and 48 MiB in all. The
    // interval then asks for 1 << 23 numbers, 64 MiB at once, and spins on them until it is broken
    // off, time after time, until the line stops the game.
    ASSERT_TRUE(wait_on_line(line, [](LineEngine& engine) { return game_state(engine).stopped.has_value(); }, 20s)) << "the line stops the game";
    auto stopped = line.run([](LineEngine& engine) { return engine.script->machine->held_bytes(); });
    // Starting another game is part of the check: the memory has to stay free then too, and the
    // line must still be able to load.
    auto next = start(quiet);
    ASSERT_TRUE(stopped && next);
    // The 4 MiB allowed are a small part of the 48 MiB that the loop kept, so a loop still held by
    // its unanswered speech would go far past them.
    EXPECT_LT(*stopped, *base + (4 << 20)) << "held " << *base << " before the game";
    EXPECT_LT(*next, *base + (4 << 20)) << "held " << *base << " before the game";
    fs::remove_all(data);
}

TEST(RulesLoader, TimersArmedByTheModuleBodyLiveAsLongAsTheirLoad)
{
    auto data = fresh_folder("module-timers-data");
    // Gives rules whose interval is armed by the module body itself and not by a factory. The
    // counter's name is a parameter so that the old and the new module can be told apart after a
    // reload.
    auto rules_ticking = [](const std::string& name) {
        return "setInterval(() => { globalThis." + name + " = (globalThis." + name + " || 0) + 1; }, 20);\n"
               "export default { onGift() { return 'ok'; } };";
    };
    // A counter that was never touched reads as "undefined", which the check on the broken load
    // relies on.
    auto ticks = [](TestLine& line, const std::string& name) {
        return line.run([name](LineEngine& engine) { return evaluate_text(engine, "export default String(globalThis." + name + ");"); }).value_or("");
    };
    TestLine line(338);

    set_game_scripts("ticking", { { "./rules.js", rules_ticking("firstTicks") } });
    auto started = line.run([&](LineEngine& engine) {
        auto report = start_game_rules(engine, "ticking", data);
        return report ? std::string("started") : report.error();
    });
    ASSERT_EQ(started.value_or(""), "started");
    EXPECT_TRUE(wait_for_script(line, "globalThis.firstTicks > 2")) << "a module-level interval runs with its game";

    // A load that fails after its body armed a timer takes the timer with it.
    set_game_scripts("ticking", { { "./rules.js", "setInterval(() => { globalThis.brokenTicks = 1; }, 5);\nthrow new Error('hỏng');" } });
    // Load and unstage share one job, so the broken module's 5 ms timer has no turn in which to
    // run before it is taken away.
    auto broken = line.run([&](LineEngine& engine) {
        auto report = load_rules_module(engine, manifest_for("ticking"), info_for("ticking", data));
        (void)call_host_action(engine, "unstage");
        return report ? std::string("loaded") : report.error();
    });
    // The error thrown by the module body has to arrive in the load's own failure, not just in a
    // log.
    EXPECT_NE(broken.value_or("").find("hỏng"), std::string::npos);

    // A reload: the old module's interval ends with its rules, the new one's runs.
    set_game_scripts("ticking", { { "./rules.js", rules_ticking("secondTicks") } });
    auto swapped = line.run([&](LineEngine& engine) {
        auto report = load_rules_module(engine, manifest_for("ticking"), info_for("ticking", data));
        if (!report)
            return report.error();
        auto done = swap(engine);
        return done ? std::string("swapped") : done.error();
    });
    ASSERT_EQ(swapped.value_or(""), "swapped");
    EXPECT_TRUE(wait_for_script(line, "globalThis.secondTicks > 2"));
    // Taken once the new interval is seen running, so the old one had time to tick if the swap had
    // left it armed.
    auto first = ticks(line, "firstTicks");
    ASSERT_TRUE(let_timers_run(line, 150));
    EXPECT_EQ(ticks(line, "firstTicks"), first);
    // Well over the 5 ms of the broken load's timer has passed by now, so an interval left behind
    // would have set the value.
    EXPECT_EQ(ticks(line, "brokenTicks"), "undefined");

    // Unloading ends the game's timers, module-level ones included.
    line.run([](LineEngine& engine) {
        (void)call_host_action(engine, "unload");
        game_state(engine).game.reset();
        return true;
    });
    // The game is gone by now, so the counter has to stay where it is read here.
    auto second = ticks(line, "secondTicks");
    ASSERT_TRUE(let_timers_run(line, 150));
    EXPECT_EQ(ticks(line, "secondTicks"), second);
    fs::remove_all(data);
}

TEST(RulesLoader, ExportShapesAndPreparedGames)
{
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "named"));
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "spin"));
    auto data = fresh_folder("shapes-data");
    TestLine line(333);
    auto results = line.run([&](LineEngine& engine) {
        std::vector<std::string> out;
        // The results go into one list in the order of the calls, and the check after the job
        // compares that list as a whole.
        auto named = start_game_rules(engine, "named", data);
        out.push_back(named ? json_dump(named->default_state) : named.error());
        out.push_back(hook_text(call_rules_hook(engine, "onGift", Json::array({ Json { { "giftName", "Rose" } } }))));
        game_state(engine).prepared_only = true;
        // The very call that answered a moment ago now gives none: while a game is only prepared
        // its hooks are not run, although its rules are loaded.
        out.push_back(hook_text(call_rules_hook(engine, "onGift", Json::array({ Json { { "giftName", "Rose" } } }))));
        game_state(engine).prepared_only = false;
        (void)call_host_action(engine, "unload");

        // A plain object as default export is the rules object itself.
        auto plain = load_rules_module(engine, manifest_for("spin"), info_for("spin", data));
        // These rules have no default state of their own, and the report gives {} for them.
        out.push_back(plain ? json_dump(plain->default_state) : plain.error());
        (void)commit(engine, Json::object());
        out.push_back(hook_text(call_rules_hook(engine, "onGift", Json::array())));
        return out;
    });
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, (std::vector<std::string> { R"({"hits":0})", R"("named:Rose")", "none", "{}", R"("alive")" }));
    fs::remove_all(data);
}

TEST(RulesLoader, HookResultsAndStageReports)
{
    auto data = fresh_folder("hooks-data");
    // Each hook gives another kind of result: a number, a text that needs an escape, nothing, a
    // function, an exception, and what it finds in its arguments.
    set_game_scripts("hooks", { { "./rules.js", R"(
        export default {
          five: () => 5, text: () => 'a"b', nothing: () => {}, fn: () => () => 1,
          fails() { throw new Error('hook broke'); },
          withState(state, cfg) { state.touched = true; return [typeof state, typeof cfg]; },
        };)" } });
    TestLine line(334);
    ::testing::internal::CaptureStderr();
    auto results = line.run([&](LineEngine& engine) {
        std::vector<std::string> out;
        game_state(engine).game = RunningGame { .id = "hooks" };
        // No such file exists. The path serves for its folder name, hooks, under which the sources
        // were stored above.
        auto report = load_rules_module(engine, Json { { "rulesFile", "/x/games/hooks/rules.js" } }, info_for("hooks", data));
        out.push_back(report ? json_dump(Json { { "w", report->has_welcome }, { "d", report->default_state } }) : report.error());
        (void)commit(engine, Json { { "n", 1 } });
        for (auto name : { "five", "text", "nothing", "fn", "fails", "absent" })
            out.push_back(hook_text(call_rules_hook(engine, name, Json::array())));
        // These two marked texts stand for the live state and cfg. The host puts the objects in
        // their place, so the hook sees "object" twice, not "string". The lengths are given
        // because a plain literal would end at its leading zero byte.
        out.push_back(hook_text(call_rules_hook(engine, "withState", Json::array({ std::string("\0state", 6), std::string("\0cfg", 4) }))));
        // The call answers with JSON text, so + joins the two into "5undefined"; the number 5 plus
        // undefined would be NaN. A function is not handed out as a property, hence undefined.
        out.push_back(evaluate_text(engine, "export default JSON.stringify(__host.call('five') + __host.prop('five'));"));

        // A stage that answers no JSON reports no welcome and no default state.
        evaluate_text(engine, "globalThis.__host.stage = () => 'not json';");
        // Stage was replaced in this engine just above, so this has to be the last load of the
        // test.
        auto odd = load_rules_module(engine, Json { { "rulesFile", "/x/games/hooks/rules.js" } }, info_for("hooks", data));
        out.push_back(odd ? json_dump(Json { { "w", odd->has_welcome }, { "d", odd->default_state } }) : odd.error());
        return out;
    });
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(results);
    // Only a hook that returns nothing gives null. One that returns a function, one that throws
    // and one that does not exist look the same to the caller; what sets the throw apart is its
    // line in the log, checked below.
    EXPECT_EQ(*results, (std::vector<std::string> { R"({"w":false,"d":{}})", "5", R"("a\"b")", "null", "none", "none", "none",
                            R"(["object","object"])", R"("5undefined")", R"({"w":false,"d":null})" }));
    EXPECT_NE(err.find("[Line 334] [hooks] lỗi fails: hook broke\n"), std::string::npos) << err;
    fs::remove_all(data);
}

TEST(RulesLoader, StoreFilesNamesAndMissingGames)
{
    // Two kinds of files are mixed here. Those in a subfolder, with a space in the name or without
    // the .js ending must not reach the line; the ones with Vietnamese letters or nothing before
    // the ending must.
    set_game_scripts("quiz", {
                                 { "./rules.js", "export default { where: new Error().stack };" },
                                 { "./util.js", "export const u = 1;" },
                                 { "./lib/util.js", "export const nested = 1;" },
                                 { "./my game.js", "" },
                                 { "./trò-chơi.js", "export const vi = 1;" },
                                 { "./x.j", "" },
                                 { "./.js", "" },
                             });
    TestLine line(335);
    auto results = line.run([](LineEngine& engine) {
        std::vector<std::string> out;
        // Left over from an earlier set of the game's files, so a load has to remove it. The entry
        // after it belongs to a game whose name begins alike: clearing by "quiz" without the slash
        // would take it too.
        engine.script->memory["mem:quiz/stale.js"] = "old";
        engine.script->memory["mem:quizzes/keep.js"] = "other game";
        game_state(engine).game = RunningGame { .id = "quiz" };
        Json manifest { { "rulesFile", "C:\\x\\games\\quiz\\rules.js" } };
        Json info { { "id", "quiz" } };
        // Loaded twice because the module's name must change with each load; the engine would
        // otherwise answer the second one with the module it already has.
        for (int load = 0; load < 2; ++load) {
            auto report = load_rules_module(engine, manifest, info);
            (void)commit(engine, Json::object());
            // The rules keep the stack of an error made while the module was evaluated, and its
            // first line names the module that really ran.
            auto where = read_rules_prop(engine, "where");
            out.push_back(report && where ? where->get<std::string>() : "failed");
        }
        std::string names;
        for (auto const& [name, text] : engine.script->memory)
            names += name + ";";
        out.push_back(names);
        // The info still says quiz, but the message must name nowhere, since the folder comes from
        // the path of the rules file.
        auto missing = load_rules_module(engine, Json { { "rulesFile", "/games/nowhere/rules.js" } }, info);
        out.push_back(missing ? "loaded" : missing.error());
        auto no_folder = load_rules_module(engine, Json { { "rulesFile", "rules.js" } }, info);
        out.push_back(no_folder ? "loaded" : no_folder.error());
        return out;
    });
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 5u);
    // The stack begins "@mem:quiz/rules.js?t=". The search starts at 9, past the colon in "mem:",
    // and so finds the one before the line number; the cut then leaves out the "@" and that colon.
    auto module_of = [](const std::string& stack) { return stack.substr(1, stack.find(':', 9) - 1); };
    auto first = module_of((*results)[0]), second = module_of((*results)[1]);
    EXPECT_TRUE(first.starts_with("mem:quiz/rules.js?t=")) << first;
    // The name ends in the line's number and a count of the loads on that line, which tells two
    // loads apart even within the same millisecond.
    EXPECT_TRUE(first.ends_with("_335_1")) << first;
    EXPECT_TRUE(second.ends_with("_335_2")) << second;
    EXPECT_EQ((*results)[2], "mem:quiz/.js;mem:quiz/rules.js;mem:quiz/trò-chơi.js;mem:quiz/util.js;mem:quizzes/keep.js;");
    EXPECT_EQ((*results)[3], "Không có file script của game \"nowhere\" (cần rules.js trong thư mục game)");
    EXPECT_EQ((*results)[4], "Không có file script của game \"\" (cần rules.js trong thư mục game)");
}

TEST(RulesLoader, AFolderNameFromTheRulesPath)
{
    EXPECT_EQ(rules_folder_name("C:\\x\\games\\quiz\\rules.js"), "quiz");
    EXPECT_EQ(rules_folder_name("/root/games/trò-chơi/rules.js"), "trò-chơi");
    // With no folder right above the file there is no game name. The root gives an empty one, and
    // so does a drive, whose "C:" must not be taken for a folder.
    EXPECT_EQ(rules_folder_name("rules.js"), "");
    EXPECT_EQ(rules_folder_name("/rules.js"), "");
    EXPECT_EQ(rules_folder_name("C:\\rules.js"), "");
}

TEST(RulesWatchdog, AnEndlessOnStartIsBrokenAndTheLineStillAnswersJobs)
{
    CallLimit limit("2000"); // the boot chain runs under the same limit, and a loaded machine boots slowly
    ASSERT_TRUE(store_game_scripts_from(fixture_games() / "spin"));
    auto data = fresh_folder("spin-data");
    TestLine line(336);
    ::testing::internal::CaptureStderr();
    // The time includes the load as well as the hook, so the bound further down is well above the
    // 2000 ms of the limit itself.
    auto started = std::chrono::steady_clock::now();
    auto on_start = line.run([&](LineEngine& engine) {
        auto report = start_game_rules(engine, "spin", data);
        return report ? hook_text(call_rules_hook(engine, "onStart", Json::array())) : report.error();
    });
    auto took = std::chrono::steady_clock::now() - started;
    // A second job on the same line: breaking off the endless hook must leave both the engine and
    // the game's rules in use.
    auto alive = line.run([](LineEngine& engine) { return hook_text(call_rules_hook(engine, "onGift", Json::array())); });
    auto err = ::testing::internal::GetCapturedStderr();
    // A hook that was broken off looks to its caller like one that gave no result; the reason
    // appears only in the log.
    EXPECT_EQ(on_start.value_or(""), "none");
    EXPECT_LT(took, 8s);
    EXPECT_EQ(alive.value_or(""), R"("alive")");
    EXPECT_NE(err.find("[Line 336] Mã JS của game chạy quá 2000 ms nên đã bị ngắt (line vẫn chạy tiếp)"), std::string::npos) << err;
    fs::remove_all(data);
}

TEST(HostLayer, CommentTurnsCfgSettingsAndPromises)
{
    auto data = fresh_folder("layer-data");
    // The context and the cfg object are kept in globals, so later scripts can check that the very
    // object held since the start sees the new settings.
    set_game_scripts("layer", { { "./rules.js", R"(
        export default (ctx) => {
          globalThis.layerCtx = ctx;
          globalThis.heldCfg = ctx.cfg;
          return {
            onComment(c) {
              const words = [c.has('hn'), c.has('xyz', 'oi'), c.word(/\bchào\b/)];
              if (c.text === 'plain') return () => { globalThis.turn = ['plain', ...words]; return 7; };
              if (c.text === 'free') return { run() { globalThis.turn = ['free', ...words]; }, limit: false, cooldown: false };
              if (c.text === 'cool') return { run() {}, cooldown: false };
              if (c.text === 'boom') throw new Error('comment broke');
              return 'ignored';
            },
          };
        };)" } });
    TestLine line(337);
    ::testing::internal::CaptureStderr();
    auto results = line.run([&](LineEngine& engine) {
        std::vector<std::string> out;
        game_state(engine).game = RunningGame { .id = "layer" };
        auto report = load_rules_module(engine, Json { { "rulesFile", "/g/layer/rules.js" } }, info_for("layer", data));
        // Unlike the commit helper above, this passes a second object with keys in it. They have
        // to be gone once the settings are replaced below.
        std::array<jsrt::CallArg, 3> args { std::string("{}"), std::string(R"({"a":1,"b":2})"), std::string("{}") };
        out.push_back(report && call_host(engine, "commit", args) ? "committed" : "failed");
        // Sends a comment in three forms: as written, in lower case, and without accents and with
        // a space at both ends.
        auto comment = [&](const char* text, const char* lower, const char* plain) {
            Json c { { "text", text }, { "lower", lower }, { "plain", plain } };
            std::array<jsrt::CallArg, 1> arg { json_dump(c) };
            auto answer = call_host(engine, "comment", arg);
            return answer ? answer->text : answer.error();
        };
        out.push_back(comment("plain", "hn oi, chào!", " hn oi chao "));
        // The comment call only says that there is a turn and of what kind; the turn itself runs
        // here, as a second step.
        auto ran = call_host_run_pending(engine);
        out.push_back(ran ? (*ran ? "true" : "false") : ran.error());
        out.push_back(evaluate_text(engine, "export default JSON.stringify(turn);"));
        out.push_back(comment("free", "hnx", " hnx "));
        out.push_back(comment("cool", "", ""));
        out.push_back(comment("boom", "", ""));
        out.push_back(comment("other", "", ""));
        // The free and cool turns were not run, and still nothing is pending: comments that lead
        // to no turn have cleared what was waiting.
        ran = call_host_run_pending(engine);
        out.push_back(ran ? (*ran ? "true" : "false") : ran.error());
        (void)call_host_set_cfg(engine, R"({"c":3})");
        // Empty text is not JSON, so it is refused, and the {"c":3} set just before has to remain.
        out.push_back(call_host_set_cfg(engine, "").has_value() ? "accepted" : "refused");
        // The held object is still the current one and shows just the new key, so the settings are
        // changed in place. The settings property, in contrast, makes a new object at each read.
        out.push_back(evaluate_text(engine, R"(
            const first = layerCtx.settings, second = layerCtx.settings;
            export default JSON.stringify([heldCfg === layerCtx.cfg, heldCfg, first !== second, first.port, first.ttsVoice]);)"));
        // Promises settled by the core; a start that throws rejects at once; say with speech
        // off resolves on a later turn of the loop.
        engine.settings["ttsEnabled"] = false;
        // The host numbers its waiting calls from 1, so the first two here are 1 and 2, the ids
        // settled below. The third fails as it starts and rejects without waiting for an answer.
        out.push_back(evaluate_text(engine, R"(
            globalThis.settled = [];
            __host.asyncCall(() => {}).then((v) => settled.push(v.ok));
            __host.asyncCall(() => {}).catch((e) => settled.push(e.message));
            __host.asyncCall(() => { throw new Error('no start'); }).catch((e) => settled.push(e.message));
            layerCtx.say('xin chào').then((v) => settled.push(v.error));)"));
        (void)call_host_resolve_or_reject(engine, "resolve", 1, R"({"ok":true})");
        (void)call_host_resolve_or_reject(engine, "reject", 2, "bị từ chối");
        // Call 2 has been settled, so a late answer to it is dropped, and its broken text raises
        // no error.
        out.push_back(call_host_resolve_or_reject(engine, "resolve", 2, "not json").has_value() ? "settled id ignored" : "threw");
        out.push_back(call_host_resolve_or_reject(engine, "resolve", 9, "{").has_value() ? "unknown id ignored" : "threw");
        return out;
    });
    ASSERT_TRUE(wait_for_script(line, "globalThis.settled.length === 4"));
    auto settled = line.run([](LineEngine& engine) { return evaluate_text(engine, "export default JSON.stringify(settled);"); });
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(results);
    // With limit and cooldown both false a turn is free of both. Turning off the cooldown alone
    // changes nothing: the answer for cool is the same as for plain. A returned text makes no
    // turn.
    EXPECT_EQ(*results, (std::vector<std::string> {
                            "committed",
                            R"({"kind":"run","limited":true,"noCd":false})",
                            "true",
                            R"(["plain",true,true,true])",
                            R"({"kind":"run","limited":false,"noCd":true})",
                            R"({"kind":"run","limited":true,"noCd":false})",
                            R"({"kind":"none"})",
                            R"({"kind":"none"})",
                            "false",
                            "refused",
                            R"([true,{"c":3},true,41337,"vi"])",
                            "",
                            "settled id ignored",
                            "unknown id ignored",
                        }));
    // The order shows when each promise settled: the failed start at once, then the two answers
    // from the core in the order they were given, and last the speech, which waits for a later
    // turn.
    EXPECT_EQ(settled.value_or(""), R"(["no start",true,"bị từ chối","Giọng đọc đang tắt"])");
    EXPECT_NE(err.find("[Line 337] [layer] lỗi onComment: comment broke\n"), std::string::npos) << err;
    fs::remove_all(data);
}
