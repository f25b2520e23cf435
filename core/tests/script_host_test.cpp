// The line's machine: the boot chain, __fw and its calling rules, timers, error
// texts, the watchdog and the engine's job queue.
#include "script_support.hpp"

#include <array>

using namespace script_test;

namespace {

// Sets the watchdog's limit for the lines a test creates, and restores it.
struct CallLimit {
    // Must be built before the TestLine, as the limit is taken when the line is made. Declared
    // first, it is also destroyed last, after the line.
    explicit CallLimit(const char* ms) { ::setenv("FW_SCRIPT_CALL_LIMIT_MS", ms, 1); }
    ~CallLimit() { ::unsetenv("FW_SCRIPT_CALL_LIMIT_MS"); }
};

} // namespace

TEST(ScriptMachine, BootChainLeavesTheGlobalsAndFwInTableOrder)
{
    TestLine line(310);
    auto text = line.run([](LineEngine& engine) {
        // The script packs its findings into one JSON text, because evaluate_text hands back the
        // default export as text. One evaluation thus covers all the globals.
        return evaluate_text(engine, R"(
            export default JSON.stringify({
              fw: Object.keys(__fw),
              host: typeof __host, fire: typeof __host.fire, stage: typeof __host.stage,
              timers: [typeof setTimeout, typeof setInterval, typeof setImmediate, typeof clearTimeout, typeof queueMicrotask],
              console: typeof console.log, buffer: typeof Buffer.from, platform: process.platform,
            });
        )");
    });
    auto parsed = parse_json(text.value_or(""));
    ASSERT_TRUE(parsed) << text.value_or("");
    // Object.keys lists names in the order they were added and JSON arrays compare by position, so
    // a function that is moved in the table fails this check as well as one that is missing. A new
    // function has to be added here in its place.
    Json expected_names = Json::array({ "log", "warn", "cwd", "timer", "clearTimer", "emit", "broadcastState", "say", "sanitizeName",
        "sanitizeText", "isToxic", "viPlain", "setDefaultName", "reloadScreens", "connected", "ttsBusy", "boardAdd", "boardTop", "boardReset", "markDonor", "isGifter",
        "viewerCount", "realActiveCount", "lastRealAt", "isSim", "simBegin", "simEnd", "settings", "setCfg", "cfgChanged",
        "reloadVoices", "done", "fail", "fsExists", "fsReadText", "fsReadBytes", "fsWrite", "fsAppend",
        "fsReaddir", "fsStat", "fsMkdir", "fsRm", "fsRename", "fsCopy", "exec", "b64decode", "b64encode", "utf8encode",
        "utf8decode", "musicNew", "musicCall", "musicAddData", "musicAdd", "fsWriteQueued", "fsWriteInTurn", "errorText", "loadTag", "liveLoads", "execFile" });
    EXPECT_EQ((*parsed)["fw"], expected_names);
    EXPECT_EQ((*parsed)["host"], "object");
    EXPECT_EQ((*parsed)["fire"], "function");
    EXPECT_EQ((*parsed)["stage"], "function");
    EXPECT_EQ((*parsed)["timers"], Json::array({ "function", "function", "function", "function", "function" }));
    EXPECT_EQ((*parsed)["platform"], "linux");
}

TEST(ScriptMachine, HostFunctionsRefuseWrongKindsAndMissingArguments)
{
    TestLine line(311);
    struct Case {
        const char* call;
        // An empty text means that the call must go through without throwing.
        const char* message; // the TypeError's message
    };
    // The table fixes the calling rules. Too few arguments are refused with both counts, while
    // extra ones are ignored: __fw.timer with four arguments passes although it needs two. An
    // explicit undefined counts as given, so fsWrite takes it as its second argument. Kinds are
    // named the engine's way, so 42 is an int, not a number.
    const Case cases[] = {
        { "__fw.log(42)", "__fw.log: tham số 1 phải là string nhưng nhận int" },
        { "__fw.log()", "__fw.log: cần 1 tham số nhưng chỉ nhận 0" },
        { "__fw.warn(null)", "__fw.warn: tham số 1 phải là string nhưng nhận null" },
        { "__fw.timer('3', 10)", "__fw.timer: tham số 1 phải là number nhưng nhận string" },
        { "__fw.timer(3)", "__fw.timer: cần 2 tham số nhưng chỉ nhận 1" },
        { "__fw.timer(3, 1.5, 'extra ignored', {})", "" },
        { "__fw.fsExists(5)", "__fw.fsExists: tham số 1 phải là string nhưng nhận int" },
        { "__fw.fsWrite('/tmp/x', undefined)", "" },
        { "__fw.fsWrite('/tmp')", "__fw.fsWrite: cần 2 tham số nhưng chỉ nhận 1" },
        { "__fw.fsRename([], 'b')", "__fw.fsRename: tham số 1 phải là string nhưng nhận array" },
        { "__fw.exec({})", "__fw.exec: tham số 1 phải là string nhưng nhận object" },
        { "__fw.b64decode(() => 1)", "__fw.b64decode: tham số 1 phải là string nhưng nhận function" },
        { "__fw.b64encode()", "__fw.b64encode: cần 1 tham số nhưng chỉ nhận 0" },
        { "__fw.utf8decode(7.5)", "" },
        { "__fw.realActiveCount(true)", "__fw.realActiveCount: tham số 1 phải là number nhưng nhận bool" },
    };
    for (auto const& c : cases) {
        // out stays empty when nothing is thrown. An error of another class gets a prefix, so the
        // right message in the wrong class still fails.
        auto source = std::string("let out = ''; try { ") + c.call
            + "; } catch (e) { out = (e instanceof TypeError ? '' : 'not a TypeError: ') + e.message; } export default out;";
        auto text = line.run([source](LineEngine& engine) { return evaluate_text(engine, source); });
        // The fallback "?" keeps a run that failed from passing as one of the cases that expect an
        // empty text.
        EXPECT_EQ(text.value_or("?"), c.message) << c.call;
    }
}

TEST(ScriptMachine, LogAndWarnMarkTheLineAndLogNothingOnBadArguments)
{
    TestLine line(312);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The two streams are captured apart because log writes to stdout and warn to stderr.
    line.run([](LineEngine& engine) {
        return evaluate_text(engine, R"(
            try { __fw.log(42); } catch {}
            __fw.log('a', 'b');
            console.log(undefined, 'a');
            console.warn(new Error('boom'));
            __fw.warn('careful');
        )");
    });
    auto out = ::testing::internal::GetCapturedStdout();
    // The expected stack names the module by probe_count, so no further evaluate_text may come
    // between the run above and that check.
    auto err = ::testing::internal::GetCapturedStderr();
    // Full equality proves three things: log(42) wrote nothing, the extra 'b' was dropped, and
    // console.log turned undefined into an empty text joined to 'a' by a space, hence the two
    // spaces.
    EXPECT_EQ(out, "[Line 312] a\n[Line 312]  a\n");
    // An error reads as its message over its stack.
    EXPECT_NE(err.find("[Line 312] boom\n@mem:probe/probe-" + std::to_string(probe_count) + ".js:5:26\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Line 312] careful\n"), std::string::npos) << err;
}

TEST(ScriptTimers, ReArmedFiresOnceClearedNeverAndDueOnesInOrder)
{
    TestLine line(313);
    // The script replaces __host.fire with a recorder, so the list holds the ids in the order the
    // loop fired them.
    line.run([](LineEngine& engine) {
        return evaluate_text(engine, R"(
            globalThis.fired = [];
            __host.fire = (id) => fired.push(id);
            __fw.timer(3, 1000); __fw.timer(3, 60);   // moved: fires once, at 60 ms
            __fw.timer(4, 60); __fw.clearTimer(4);    // never
            __fw.timer(5, -5);                        // due at once
            __fw.timer(-1, 0 / 0);                    // id 0, due at once
            __fw.clearTimer(99);                      // never armed: nothing
            __fw.timer(6, Infinity);                  // far away, but no overflow
        )");
    });
    // Timers fire in due order: once the 100 ms mark has fired, the 60 ms ones have had their turn.
    line.run([](LineEngine& engine) { return evaluate_text(engine, "__fw.timer(50, 100);"); });
    // Timer 50 is armed in a later job, with 100 ms from then, so it is due after timer 3. Once it
    // is in the list, a missing or doubled 3 can't be explained by too short a wait.
    EXPECT_TRUE(wait_for_script(line, "fired.includes(50)"));
    auto fired = line.run([](LineEngine& engine) { return evaluate_text(engine, "export default JSON.stringify(fired);"); });
    // 5 and then 0 were due at once, 3 came at its second time of 60 ms and 50 closed the list. 4
    // was cleared, and 6 with its infinite delay has not fired.
    EXPECT_EQ(fired.value_or(""), "[5,0,3,50]");
}

TEST(ScriptTimers, StaleEntriesAreDroppedFromTheQueueAndLiveOnesStillFire)
{
    TestLine line(322);
    // The sizes are read in the same job that arms the timers, so the loop has had no chance to
    // fire timer 9 in between, however long the script takes.
    auto sizes = line.run([](LineEngine& engine) {
        evaluate_text(engine, R"(
            globalThis.fired = [];
            __host.fire = (id) => fired.push(id);
            __fw.timer(9, 30);
            for (let i = 0; i < 5000; i++) {
                __fw.timer(7, 3600000 + i);          // re-armed: one live entry, the rest stale
                __fw.timer(8, 3600000); __fw.clearTimer(8);
            }
        )");
        return std::pair { engine.timer_queue.size(), engine.timer_due.size() };
    });
    ASSERT_TRUE(sizes);
    // timer_due holds one entry per armed id. That leaves 9 and 7, as 8 was cleared in each round.
    EXPECT_EQ(sizes->second, 2u);
    // The loop arms 10000 timers. With two live ones the queue may hold at most 2 * 2 + 64 = 68
    // entries, so stale ones must be dropped along the way and not just when they come due.
    EXPECT_LE(sizes->first, 2 * sizes->second + 64) << "the queue kept the stale entries";
    EXPECT_TRUE(wait_for_script(line, "fired.length === 1"));
    auto left = line.run([](LineEngine& engine) {
        // A priority queue can be looked through only by popping, so a copy is emptied and the
        // line's own queue stays as it is.
        auto queue = engine.timer_queue;
        bool kept = false;
        // An entry is live when its due time equals the one in timer_due for its id. Entries from
        // earlier rounds carry an older time and don't count.
        for (; !queue.empty(); queue.pop())
            kept = kept || (queue.top().id == 7 && queue.top().due == engine.timer_due.at(7));
        // Both answers travel in one text: what fired, and whether the live entry of timer 7
        // outlasted the clean-up.
        return evaluate_text(engine, "export default JSON.stringify(fired);") + (kept ? " 7 armed" : " 7 lost");
    });
    EXPECT_EQ(left.value_or(""), "[9] 7 armed");
}

TEST(ScriptTimers, HostLayerTimersAndTheirQuirks)
{
    TestLine line(314);
    ::testing::internal::CaptureStderr();
    line.run([](LineEngine& engine) {
        // stopEvery and countThrows are put on globalThis because each evaluation is a module of
        // its own and can't see the constants of this one.
        return evaluate_text(engine, R"(
            globalThis.seen = [];
            setTimeout(() => seen.push('negative'), -5);
            setTimeout((a, b) => seen.push('text:' + a + b), 'abc', 'x', 'y');
            const once = setTimeout(() => seen.push('cleared'), 30);
            clearTimeout(once);
            let throws = 0;
            const every = setInterval(() => { throws++; throw new Error('tick'); }, 20);
            globalThis.stopEvery = () => clearInterval(every);
            globalThis.countThrows = () => throws;
            queueMicrotask(() => seen.push('micro'));
        )");
    });
    // The cleared 30 ms timer was due long before the interval's third tick.
    EXPECT_TRUE(wait_for_script(line, "countThrows() > 2"));
    // Stops the interval before reading the list, all in one job, so no further tick is logged
    // while the test ends.
    auto state = line.run([](LineEngine& engine) {
        return evaluate_text(engine, "stopEvery(); export default JSON.stringify([seen, countThrows() > 2]);");
    });
    auto err = ::testing::internal::GetCapturedStderr();
    // Negative and non-numeric delays both fire, in the order they were set, and 'x' and 'y' reach
    // the callback as arguments. 'micro' comes last: here a queued microtask runs after timeouts
    // already due, unlike in a browser.
    EXPECT_EQ(state.value_or(""), R"([["negative","text:xy","micro"],true])");
    EXPECT_NE(err.find("[Line 314] [Hẹn giờ] tick\n"), std::string::npos) << err;
}

TEST(ScriptErrors, ThrownValuesBecomeTheirTexts)
{
    TestLine line(315);
    struct Case {
        const char* source;
        const char* text; // expected text; a trailing '*' means "starts with"
    };
    // Plain strings stand for themselves, while other primitives are written with their kind, as
    // in Int(5). An object gives its message, or an empty text if it has none. A real Error adds
    // its stack, where 1:22 is the column of new after "function f() { throw ". A syntax error is
    // reported at the line and column where parsing stopped, 2:1.
    const Case cases[] = {
        { "throw 'plain words';", "plain words" },
        { "throw 5;", "Int(5)" },
        { "throw 2.5;", "Float(2.5)" },
        { "throw true;", "Bool(true)" },
        { "throw undefined;", "Undefined" },
        { "throw null;", "Null" },
        { "throw { message: 'shaped' };", "shaped" },
        { "throw { other: 1 };", "" },
        { "function f() { throw new RangeError('deep'); }\nf();", "deep\nf@mem:probe/errors.js:1:22\n*" },
        { "export default 1;\nlet = ;", "let is a reserved identifier\n@mem:probe/errors.js:2:1\n" },
    };
    for (auto const& c : cases) {
        auto text = line.run([&c](LineEngine& engine) {
            auto held = eval_module(engine, "mem:probe/errors.js", c.source);
            // A module that loads without an error yields a text that no case expects, so a
            // swallowed throw fails the test.
            return held ? std::string("no error") : held.error();
        });
        std::string expected = c.text;
        // The empty check comes first because back() must not be called on an empty string, and
        // one case does expect an empty text. For a starred case only the part before the star is
        // compared, which leaves the outer stack frames open.
        if (!expected.empty() && expected.back() == '*')
            EXPECT_EQ(text.value_or("").substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << c.source;
        else
            EXPECT_EQ(text.value_or(""), expected) << c.source;
    }
}

TEST(ScriptErrors, DeepRecursionIsCaughtAndTheLineGoesOn)
{
    TestLine line(316);
    auto text = line.run([](LineEngine& engine) {
        // The "+ 1" after the call leaves work to do in each frame, so the stack really grows
        // until the engine stops it.
        auto uncaught = eval_module(engine, "mem:probe/deep.js", "function down(n) { return down(n + 1) + 1; }\ndown(0);");
        auto caught = evaluate_text(engine, R"(
            function down(n) { return down(n + 1) + 1; }
            let text = 'none';
            try { down(0); } catch (e) { text = e.message; }
            export default text;
        )");
        // Cuts the uncaught error at its first line break, which leaves off the stack; its frames
        // are not what is being tested.
        return (uncaught ? std::string("no error") : uncaught.error().substr(0, uncaught.error().find('\n'))) + " | " + caught;
    });
    // Inside the script the engine's own words stand; the error that leaves it is the user's.
    EXPECT_EQ(text.value_or(""), "Mã JS gọi hàm lồng nhau quá sâu | too much recursion");
    // The line has run out of script stack twice by now, and a fresh script must still run on it.
    EXPECT_EQ(line.run([](LineEngine& engine) { return evaluate_text(engine, "export default 'still here';"); }).value_or(""), "still here");
}

TEST(ScriptWatchdog, AnEndlessLoopIsBrokenAndTheLineStillAnswers)
{
    CallLimit limit("2000"); // the boot chain runs under the same limit, and a loaded machine boots slowly
    TestLine line(317);
    ::testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    auto text = line.run([](LineEngine& engine) {
        // The finally block would set a global if it ran, which the later check uses to see how
        // the script was ended.
        auto held = eval_module(engine, "mem:probe/spin.js", "let n = 0; try { while (true) { n++; } } finally { globalThis.cleaned = true; }");
        return held ? std::string("no error") : held.error();
    });
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(text.value_or(""), "Mã JS chạy quá lâu nên đã bị ngắt");
    // The break is due at 2 s. The wide margin is for loaded machines and still catches a loop
    // that is never broken.
    EXPECT_LT(took, 8s);
    // A job that never ends in the engine's queue is broken as well.
    line.run([](LineEngine& engine) { return evaluate_text(engine, "Promise.resolve().then(() => { for (;;) {} });"); });
    // This can be answered only after the stuck promise job has been broken, so the answer itself
    // is part of the proof.
    auto after = line.run([](LineEngine& engine) {
        return evaluate_text(engine, "export default String(globalThis.cleaned);");
    });
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.value_or(""), "undefined") << "an interrupted script runs no finally block";
    auto warning = "[Line 317] Mã JS của game chạy quá 2000 ms nên đã bị ngắt (line vẫn chạy tiếp)\n";
    // Both breaks write the same warning, so a second search from just behind the first match is
    // needed to see that the job was reported as well.
    auto first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(warning, first + 1), std::string::npos) << "the stuck job is reported too: " << err;
}

TEST(ScriptWatchdog, ScriptRunWhileAnErrorIsReadIsBrokenToo)
{
    CallLimit limit("2000"); // the boot chain runs under the same limit, and a loaded machine boots slowly
    TestLine line(327);
    ::testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    // Turning the thrown value into text runs its getters, after the first interrupt.
    auto text = line.run([](LineEngine& engine) {
        // The module ends at once by throwing. The endless code sits in the getters and runs only
        // when the host reads message and stack to build the error's text.
        auto held = eval_module(engine, "mem:probe/getters.js", "throw { get message() { for (;;) {} }, get stack() { for (;;) {} } };");
        return held ? std::string("no error") : std::string("refused");
    });
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.value_or(""), "refused");
    // Two getters broken one after the other at 2 s each take about 4 s, and the rest is room for
    // a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The text of the error is left open above; what counts is that the line still answers after
    // the getters were broken.
    EXPECT_EQ(line.run([](LineEngine& engine) { return evaluate_text(engine, "export default 'alive';"); }).value_or(""), "alive");
}

TEST(ScriptJobs, JobsRunInOrderAndARejectionIsNoBackgroundFault)
{
    TestLine line(318);
    ::testing::internal::CaptureStderr();
    auto text = line.run([](LineEngine& engine) {
        // A rejected promise is not a throwing job; nothing is logged for it.
        evaluate_text(engine, "globalThis.order = []; Promise.reject(new Error('x')); Promise.resolve().then(() => order.push(1)).then(() => order.push(2));");
        // Runs the queue inside this job instead of waiting for the loop. The second then is
        // queued only once the first has run, so the drain must also take jobs that were added
        // while it works.
        engine.script->machine->drain_jobs({});
        return evaluate_text(engine, "export default JSON.stringify(order);");
    });
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.value_or(""), "[1,2]");
    // An empty stderr is not required; the check is just that this one report is absent.
    EXPECT_EQ(err.find("Lỗi trong việc JS chạy nền"), std::string::npos) << err;
}

TEST(ScriptCalls, HostCallsReportConversionErrorsWhenHostIsReplaced)
{
    TestLine line(319);
    auto texts = line.run([](LineEngine& engine) {
        std::vector<std::string> out;
        // The untouched __host comes first, to show that the call works before it is broken on
        // purpose.
        out.push_back(call_host_action(engine, "unstage").has_value() ? "ok" : "failed");
        evaluate_text(engine, "globalThis.__host = 5;");
        // A call goes through three conversions, and each replacement breaks the next one. With
        // __host = 5 the first fails, as an int is no object.
        out.push_back(call_host_action(engine, "unload").error());
        evaluate_text(engine, "globalThis.__host = { unload: 1, runPending: () => 7 };");
        // __host is an object again, but its unload is the number 1, so the call now fails when it
        // needs a function.
        out.push_back(call_host_action(engine, "unload").error());
        // Here object and function are both fine, and the returned 7 is refused because the answer
        // must be a bool; it is not taken as true.
        auto pending = call_host_run_pending(engine);
        out.push_back(pending ? "bool" : pending.error());
        return out;
    });
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::vector<std::string> { "ok", "Error converting from js 'int' into type 'object'",
                          "Error converting from js 'int' into type 'function'", "Error converting from js 'int' into type 'bool'" }));
}

TEST(ScriptCalls, HeldValuesSurviveCollection)
{
    TestLine line(320);
    auto text = line.run([](LineEngine& engine) {
        auto held = eval_module(engine, "mem:probe/held.js", "export default { label: 'kept' };");
        if (!held)
            return held.error();
        // The exported object is now held from C++, and the collector must see that. Otherwise the
        // object could be gone before the call below reads it.
        engine.script->machine->collect_garbage();
        evaluate_text(engine, "globalThis.__host.peek = (o) => o.label;");
        // The argument refers to the held value and does not copy it, so held has to live until
        // call_host returns.
        std::array<jsrt::CallArg, 1> args { std::cref(*held) };
        auto seen = call_host(engine, "peek", args);
        return seen ? seen->text : seen.error();
    });
    EXPECT_EQ(text.value_or(""), "kept");
}

TEST(ScriptLoop, AnIdleLineSleepsBetweenItsWakeUps)
{
    TestLine line(321);
    // The clock counts the CPU time of the thread that asks, so this has to run on the line's
    // thread, through line.run, both times.
    auto cpu_now = [](LineEngine&) {
        timespec spent {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    };
    auto before = line.run(cpu_now);
    // Only time passing shows what an idle line costs.
    std::this_thread::sleep_for(1000ms);
    auto after = line.run(cpu_now);
    ASSERT_TRUE(before && after);
    // A line that polled without sleeping would use close to the full 1000 ms. The allowed tenth
    // covers normal wake-ups and the two measuring jobs.
    EXPECT_LT(*after - *before, 100ms);
}

// Texts cross between the engine's strings (one byte or two a character) and UTF-8 both
// ways; what cannot be written as UTF-8 comes out as U+FFFD.
TEST(ScriptText, TextsCrossIntoAndOutOfTheEngineWhole)
{
    TestLine line(344);
    // Matches 'a'.repeat(9999) + 'a', which is 9999 + 1 characters, and tests a text the engine
    // made by joining.
    const std::string long_ascii(10000, 'a');
    struct Case {
        const char* what;
        std::string source; // the default export's expression
        std::string text;
    };
    // Escapes are written with two backslashes so that the engine reads them, not the C++
    // compiler. Expected texts are split after \xBD because a following b or 2 would be read as
    // another hex digit. In the last group the length is counted in UTF-16 units: 'ồ' is one and
    // the emoji two, which gives 3, and the bytes 0x41 0xFF give 'A' and one U+FFFD, so 2.
    const Case cases[] = {
        { "ASCII", "'abc'", "abc" },
        { "one byte a character, not ASCII", "'caf\\u00e9 ' + '\\u00fc'", "café ü" },
        { "two bytes a character and beyond", "'Sài Gòn ' + '🎉'", "Sài Gòn 🎉" },
        { "a lone surrogate", "'a\\uD800b' + '\\uDC00'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" },
        { "a long joined text", "'a'.repeat(9999) + 'a'", long_ascii },
        { "empty", "''", "" },
        // From UTF-8 into the engine: each comes back with the length the engine gives it.
        { "ASCII bytes", "(s => s + s.length)(__fw.utf8decode(new Uint8Array([72, 105])))", "Hi2" },
        { "Vietnamese bytes", "(s => s + s.length)(__fw.utf8decode(__fw.utf8encode('ồ🎉')))", "ồ🎉3" },
        { "bytes that are not UTF-8", "(s => s + s.length)(__fw.utf8decode(new Uint8Array([0x41, 0xFF])))", "A\xEF\xBF\xBD" "2" },
    };
    for (auto const& c : cases) {
        auto text = line.run([&](LineEngine& engine) { return evaluate_text(engine, "export default " + c.source + ";"); });
        // One case expects an empty text, so a failed run falls back to "?" and can't be mistaken
        // for it.
        EXPECT_EQ(text.value_or("?"), c.text) << c.what;
    }
}
