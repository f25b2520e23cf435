// Module names, module sources and imports inside a real line machine.
#include "script/jsrt/jsrt.hpp"
#include "script/module_names.hpp"
#include "script_support.hpp"

#include <stdexcept>

using namespace script_test;

namespace {
// Success gives an empty text, so a result that should have failed shows up as a plain mismatch
// and error() is never read from a result that holds a value.
std::string error_of(const std::expected<std::string, std::string>& result)
{
    return result ? "" : result.error();
}
} // namespace

TEST(ModuleNames, ResolutionTable)
{
    struct Case {
        const char* base;
        const char* specifier;
        const char* expected; // nullptr: refused
    };
    // Repeated node: prefixes are peeled off, and the bare name must then be a known one. From a
    // mem: module just the file name of a relative import counts, so ./lib/a.js and ../a.js both
    // give mem:quiz/a.js, with the importer's ?t= carried over. File paths do follow their
    // folders, and .. stops at the top: /r.js with ../../x.js gives /x.js. A path ending in
    // music-lib.js leads to fw:music and takes no query along.
    const Case cases[] = {
        { "mem:quiz/rules.js", "node:fs", "fs" },
        { "mem:quiz/rules.js", "node:node:fs", "fs" },
        { "mem:quiz/rules.js", "fs", "fs" },
        { "mem:quiz/rules.js", "node:fs/promises", "fs/promises" },
        { "fw:host", "child_process", "child_process" },
        { "mem:quiz/rules.js", "node:os", nullptr },
        { "mem:quiz/rules.js", "fs?x", nullptr },
        { "mem:quiz/rules.js", "lodash", nullptr },
        { "mem:quiz/rules.js", "/etc/passwd", nullptr },
        { "fw:boot", "fw:kit/index.js", "fw:kit/index.js" },
        { "fw:kit/index.js", "./match.js", "fw:kit/match.js" },
        { "fw:kit/index.js", "././rounds.js", "fw:kit/rounds.js" },
        { "mem:quiz/rules.js?t=1", "./music-lib.js", "fw:music" },
        { "mem:quiz/rules.js", "../x/music-lib.js", "fw:music" },
        { "mem:quiz/rules.js?t=1_2_3", "./a.js", "mem:quiz/a.js?t=1_2_3" },
        { "mem:quiz/rules.js?t=1_2_3", "./lib/a.js", "mem:quiz/a.js?t=1_2_3" },
        { "mem:quiz/rules.js?t=1_2_3", "../a.js", "mem:quiz/a.js?t=1_2_3" },
        { "mem:quiz/rules.js", "./a.js", "mem:quiz/a.js" },
        { "mem:quiz", "./a.js", "mem:quiz/a.js" },
        { "/games/quiz/rules.js", "../lib/u.js", "/games/lib/u.js" },
        { "/games/quiz/rules.js?t=5", "./a.js", "/games/quiz/a.js?t=5" },
        { "rules.js", "./a.js", "a.js" },
        { "a/b.js", "../../c.js", "c.js" },
        { "/r.js", "../../x.js", "/x.js" },
    };
    for (auto const& c : cases) {
        auto resolved = resolve_module_name(c.base, c.specifier);
        if (c.expected) {
            // The "!" marks a refusal. No expected name starts with it, so an error text can never
            // pass as a resolved name.
            EXPECT_EQ((resolved ? *resolved : "!" + resolved.error()), c.expected) << c.base << " + " << c.specifier;
        } else {
            ASSERT_FALSE(resolved) << c.specifier;
            // The message repeats the specifier and the base just as they were given, before any
            // prefix is removed.
            EXPECT_EQ(resolved.error(), std::string("Error resolving module '") + c.specifier + "' from '" + c.base + "'");
        }
    }
}

TEST(ModuleNames, SourcesFromMemoryFilesAndTheEmbeddedLayer)
{
    // The table's keys carry no query; the lookups below do, and must still find their entry.
    MemModuleTable memory { { "mem:quiz/a.js", "export const a = 1;" } };
    EXPECT_EQ(module_source("mem:quiz/a.js?t=9", memory).value_or(""), "export const a = 1;");
    // The query is ignored for the lookup but kept in the error, which names the module as it was
    // asked for.
    EXPECT_EQ(error_of(module_source("mem:quiz/b.js?t=9", memory)), "Error loading module 'mem:quiz/b.js?t=9'");

    auto folder = fresh_folder("bom");
    auto file = folder / "twice.js";
    // Writes two byte order marks, since one could be removed while the second stayed in front of
    // the code. The stream is a temporary that closes at the end of this statement, so the file is
    // complete before it is read.
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF\xEF\xBB\xBF" << "export default 2;";
    EXPECT_EQ(module_source(file.string(), memory).value_or(""), "export default 2;");
    EXPECT_EQ(module_source(file.string() + "?t=3", memory).value_or(""), "export default 2;");
    EXPECT_FALSE(module_source(folder.string(), memory)) << "a folder is no module";
    EXPECT_EQ(error_of(module_source("fw:nothing", memory)), "Error loading module 'fw:nothing'");
    std::filesystem::remove_all(folder);

    // These sources are found although the memory table holds none of them, so they don't depend
    // on a loaded game.
    for (auto name : { "fw:boot", "fw:host", "fw:node", "fw:music", "fs", "fs/promises", "path", "events", "child_process", "fw:kit/index.js" })
        EXPECT_TRUE(module_source(name, memory)) << name;
}

TEST(ModuleImports, NodeNamesKitSiblingsAndTheMusicAlias)
{
    TestLine line(301);
    auto text = line.run([](LineEngine& engine) {
        // The comparisons with === show that 'fs', 'node:fs' and 'node:node:fs' lead to one module
        // instance and not to equal copies. Two copies would each have state of their own.
        return evaluate_text(engine, R"(
            import fs from 'fs';
            import * as nodeFs from 'node:fs';
            import * as twice from 'node:node:fs';
            import { join } from 'node:path';
            import { EventEmitter } from 'events';
            import { Music } from './music-lib.js';
            import * as kit from 'fw:kit/index.js';
            export default JSON.stringify([
              fs === nodeFs.default, nodeFs.default === twice.default, typeof fs.readFileSync,
              join('a', 'b'), typeof EventEmitter, typeof Music, typeof kit]);
        )");
    });
    EXPECT_EQ(text.value_or(""), R"([true,true,"function","a/b","function","function","object"])");
}

TEST(ModuleImports, RefusedAndMissingImportsGiveTheirTexts)
{
    TestLine line(302);
    auto texts = line.run([](LineEngine& engine) {
        std::vector<std::string> out;
        // The two fail at different stages: node:os is refused while its name is resolved, while
        // ./absent.js becomes mem:probe/absent.js and then has no source.
        for (auto source : { "import 'node:os';", "import './absent.js';" }) {
            auto held = eval_module(engine, "mem:probe/refused.js", source);
            out.push_back(held ? "loaded" : held.error());
        }
        return out;
    });
    ASSERT_TRUE(texts);
    // The stack follows the message after a line break and is not compared.
    auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    EXPECT_EQ(first_line((*texts)[0]), "Error resolving module 'node:os' from 'mem:probe/refused.js'");
    EXPECT_EQ(first_line((*texts)[1]), "Error loading module 'mem:probe/absent.js'");
}

TEST(ModuleImports, DynamicImportResolvesAgainstTheImporterAndRejectsWithTheText)
{
    TestLine line(303);
    auto started = line.run([](LineEngine& engine) {
        // Placed in the line's memory table under its full name. Both ./helper.js and
        // ./lib/helper.js lead to it, as a mem: import keeps just the file name, so the answers
        // are 42 and 42 * 2 = 84.
        engine.script->memory["mem:probe/helper.js"] = "export const answer = 42;";
        auto held = eval_module(engine, "mem:probe/dynamic.js", R"(
            globalThis.outcome = [];
            import('./helper.js').then((m) => outcome.push(m.answer));
            import('node:os').catch((e) => outcome.push(e.message));
            import('./lib/helper.js').then((m) => outcome.push(m.answer * 2));
        )");
        // This tells only that the module body ran. The three imports settle later, in the
        // engine's jobs.
        return held.has_value();
    });
    EXPECT_TRUE(started.value_or(false));
    // The loop runs the engine's jobs after every pass.
    ASSERT_TRUE(wait_on_line(line, [](LineEngine& engine) {
        return evaluate_text(engine, "export default String(outcome.length);") == "3";
    }));
    // The order in which the imports settle is not part of the test, so the outcomes are sorted as
    // texts, which puts digits before the letters of the error.
    auto outcome = line.run([](LineEngine& engine) { return evaluate_text(engine, "export default JSON.stringify(outcome.map(String).sort());"); });
    EXPECT_EQ(outcome.value_or(""), R"(["42","84","Error resolving module 'node:os' from 'mem:probe/dynamic.js'"])");
}

TEST(ModuleImports, ANameIsLoadedOnceAndANewQueryLoadsAgain)
{
    TestLine line(304);
    auto text = line.run([](LineEngine& engine) {
        // The counter lives on globalThis because a module loaded again starts with fresh
        // variables and would count from the beginning.
        engine.script->memory["mem:probe/count.js"] = "globalThis.loads = (globalThis.loads || 0) + 1; export default loads;";
        // Both imports resolve to the same name, so the module runs once here and loads becomes 1.
        // The next two importers pass on ?t=1 and ?t=2, which makes two new names and brings the
        // count to 3.
        evaluate_text(engine, "import './count.js'; import './count.js';");
        (void)eval_module(engine, "mem:probe/x.js?t=1", "import './count.js';");
        (void)eval_module(engine, "mem:probe/x.js?t=2", "import './count.js';");
        return evaluate_text(engine, "export default String(globalThis.loads);");
    });
    EXPECT_EQ(text.value_or(""), "3");
}

// The kit's own tables are checked under node; this makes sure the same files
// behave alike inside the line's engine (Unicode folding, regular expressions).
TEST(ModuleImports, TheKitAnswersInsideTheEngine)
{
    TestLine line(309);
    auto text = line.run([](LineEngine& engine) {
        return evaluate_text(engine, R"(
            import { kit } from 'fw:kit/index.js';
            const p = kit.provinces;
            export default JSON.stringify([kit.match.toPlain('Sài Gòn ĐẸP!'), p.find('Sài Gòn'), p.find('BMT'),
              Object.keys(p.empty()).length]);
        )");
    });
    // The plain text is in lower case without accents, with Đ turned into d, and has a space at
    // each end, where the exclamation mark also disappears. 'BMT' is found as an abbreviation, and
    // empty() has 63 keys.
    EXPECT_EQ(text.value_or(""), R"([" sai gon dep ","tphcm","daklak",63])");
}

// A hook that faults (a broken file system, say) is an error of that import with the
// fault's own text, never taken for the engine running out of memory.
TEST(ModuleImports, AFaultInAModuleHookGivesItsOwnText)
{
    jsrt::MachineOptions options;
    options.stack_quota = 1024 * 1024; // the test's own thread, not a line's
    // Lets names through unchanged except for one that throws. "broken-source" therefore passes
    // here and fails in the source hook, so each fault comes from one known place.
    options.modules.resolve = [](std::string_view, std::string_view specifier) -> std::expected<std::string, std::string> {
        if (specifier == "broken-name")
            throw std::runtime_error("bảng tên hỏng");
        return std::string(specifier);
    };
    options.modules.source = [](std::string_view name) -> std::expected<std::string, std::string> {
        if (name == "broken-source")
            throw std::runtime_error("đĩa hỏng");
        return std::string("export default 1;");
    };
    // The machine is built directly, without a line around it, so the hooks above are the only
    // source of modules and no loop runs its jobs.
    auto machine = jsrt::Machine::create(std::move(options));
    ASSERT_TRUE(machine) << machine.error();
    auto& script = **machine;

    auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    // Gives back the first line of the error, or "loaded" if the fault went unnoticed.
    auto static_import = [&](const char* specifier) {
        auto source = std::string("import x from '") + specifier + "'; export default x;";
        auto held = script.eval_module(std::string("mem:probe/") + specifier + ".js", source);
        return held ? std::string("loaded") : first_line(held.error().text);
    };
    EXPECT_EQ(static_import("broken-name"), "Lỗi khi nạp module: bảng tên hỏng");
    EXPECT_EQ(static_import("broken-source"), "Lỗi khi nạp module: đĩa hỏng");

    // The same faults must reach a dynamic import as a rejection the script can catch, with the
    // message that a static import reports.
    auto started = script.eval_module("mem:probe/dynamic.js", R"(
        const seen = [];
        for (const name of ['broken-name', 'broken-source'])
            import(name).then(() => seen.push('loaded'), (e) => seen.push(e.message));
        globalThis.probe = { seen: () => JSON.stringify(seen.sort()) };
    )");
    ASSERT_TRUE(started) << started.error().text;
    // Nothing else runs the promise jobs here. Without this call the list would still be empty
    // when it is read.
    script.drain_jobs({});
    auto seen = script.call("probe", "seen", {});
    ASSERT_TRUE(seen) << seen.error().text;
    // The script sorts the messages, so the order in which the imports were rejected doesn't
    // matter; "b" comes before "đ".
    EXPECT_EQ(seen->text, R"(["Lỗi khi nạp module: bảng tên hỏng","Lỗi khi nạp module: đĩa hỏng"])");
}

// The line's own callbacks run outside any engine frame: a fault of theirs is caught
// there, logged with its text, and the engine goes on. (A pending job fails only when
// the engine itself does, which no script can bring about; its report shares the
// same catch.)
TEST(MachineCallbacks, AFaultOfTheInterruptCallbackIsLoggedWithItsText)
{
    jsrt::MachineOptions options;
    options.stack_quota = 1024 * 1024; // the test's own thread, not a line's
    options.call_limit = std::chrono::milliseconds(200);
    // The callback holds a reference to this counter, so it is declared before the machine and
    // outlives it.
    int told = 0;
    options.on_interrupt = [&told] {
        ++told;
        throw std::runtime_error("báo ngắt hỏng");
    };
    auto machine = jsrt::Machine::create(std::move(options));
    ASSERT_TRUE(machine) << machine.error();
    auto& script = **machine;
    // Both functions are set up in one module first, so that the endless one runs in a call of its
    // own, under its own limit of 200 ms.
    auto started = script.eval_module("mem:probe/callbacks.js", R"(
        globalThis.probe = { spin: () => { for (;;) {} }, ok: () => 'vẫn chạy' };
    )");
    ASSERT_TRUE(started) << started.error().text;

    ::testing::internal::CaptureStderr();
    // The call must still end as a failure when the callback throws in the middle of the
    // interrupt.
    EXPECT_FALSE(script.call("probe", "spin", {}));
    auto warnings = ::testing::internal::GetCapturedStderr();
    // One broken call is reported once; the throw must not lead to a second report.
    EXPECT_EQ(told, 1);
    EXPECT_NE(warnings.find("[LỖI] Lỗi khi báo mã JS bị ngắt: báo ngắt hỏng"), std::string::npos) << warnings;
    // A second call on the same machine shows that neither the interrupt nor the callback's
    // exception stays behind to spoil later calls.
    auto after = script.call("probe", "ok", {});
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->text, "vẫn chạy");
}
