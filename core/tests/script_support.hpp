#pragma once
// Lines for script tests: a real line thread with its machine, driven by posting jobs.
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "runtime/line_start.hpp"
#include "runtime/startup.hpp"
#include "source_dir.hpp"
#include "script/line_script.hpp"
#include "script/script_calls.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace script_test {

using namespace std::chrono_literals;

// Script test lines use ids from 300 up, apart from every other suite's lines.
inline LineRef start_line(std::uint32_t id)
{
    return create_line(id, static_cast<std::uint16_t>(41000 + id)).value();
}

inline void stop_line(const LineRef& line)
{
    run_sync(stop_lines({ line }, std::chrono::milliseconds(5000)));
    std::error_code ignored;
    std::filesystem::remove_all(line_folder(line->id), ignored);
}

// A line that is stopped (and its folder removed) when the test ends.
struct TestLine {
    explicit TestLine(std::uint32_t id)
        : line(start_line(id))
    {
    }
    ~TestLine() { stop_line(line); }
    TestLine(const TestLine&) = delete;
    TestLine& operator=(const TestLine&) = delete;

    // Runs `work` on the line thread and gives its result.
    template<class Work>
    auto run(Work work)
    {
        auto answer = run_sync(ask_line(*line, std::move(work)));
        EXPECT_TRUE(answer.has_value()) << "the line did not answer";
        return answer;
    }

    LineRef line;
};

inline int probe_count = 0;

// Evaluates `source` as a module and reads its default export as a plain value.
// The text of a failure comes back as the error.
inline std::expected<jsrt::Value, std::string> evaluate(LineEngine& engine, const std::string& source)
{
    auto name = "mem:probe/probe-" + std::to_string(++probe_count) + ".js";
    auto held = eval_module(engine, name, source);
    if (!held)
        return std::unexpected(held.error());
    return engine.script->machine->read(*held);
}

// The text a module's default export gives; "!" and the error text on failure.
inline std::string evaluate_text(LineEngine& engine, const std::string& source)
{
    auto value = evaluate(engine, source);
    if (!value)
        return "!" + value.error();
    return value->text;
}

// Polls `check` on the line until it is true or `limit` has passed.
template<class Check>
bool wait_on_line(TestLine& line, Check check, std::chrono::milliseconds limit = 5000ms)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto answer = run_sync(ask_line(*line.line, check));
        if (answer && *answer)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Waits until the script expression `condition` is true on the line.
inline bool wait_for_script(TestLine& line, const std::string& condition)
{
    return wait_on_line(line, [condition](LineEngine& engine) {
        return evaluate_text(engine, "export default String(Boolean(" + condition + "));") == "true";
    });
}

// Lets `ms` of the line's timer time pass: arms a timer and waits until it has fired.
// Timers fire in due order, so any timer due before it has had its turn by then.
inline bool let_timers_run(TestLine& line, int ms)
{
    line.run([ms](LineEngine& engine) {
        return evaluate_text(engine, "globalThis.timersRan = false; setTimeout(() => { globalThis.timersRan = true; }, " + std::to_string(ms) + ");");
    });
    return wait_for_script(line, "globalThis.timersRan");
}

inline std::filesystem::path fresh_folder(const std::string& name)
{
    auto folder = std::filesystem::temp_directory_path() / ("fw-script-test-" + name + "-" + std::to_string(::getpid()));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    return folder;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

inline std::filesystem::path fixture_games()
{
    return source_dir() / "tests" / "fixtures" / "games";
}

} // namespace script_test
