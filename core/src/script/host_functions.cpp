/*
 * Supplies logging, timers, settings and load marks to scripts, and registers these together with
 * the file, process and encoding functions in a line's wiring. host_function_rows later turns the
 * wiring's rows into callables for the script machine, binding the engine to those bodies that
 * take it. Timer state lives in the engine in two parts: timer_due holds the current due time of
 * each id, and timer_queue holds entries by time, some of which may be outdated.
 */
#include "script/host_functions.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "lines/line_engine.hpp"
#include "script/host_args.hpp"
#include "script/line_script.hpp"
#include "script/line_wiring.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace {

// Clearing or re-arming leaves the old queue entry behind until its due time, which
// may be far off; a game that re-arms on every event would grow the queue without end.
void compact_timer_queue(LineEngine& engine)
{
    // Rebuilding only past twice the live count plus 64 spreads the cost over many calls: with 10
    // live timers the queue may hold 84 entries, and the 85th triggers a rebuild.
    if (engine.timer_queue.size() <= 2 * engine.timer_due.size() + 64)
        return;
    ScriptTimerQueue live;
    // timer_due has one due time per id, so the new queue has exactly one entry for each armed
    // timer.
    for (auto const& [id, due] : engine.timer_due)
        live.push({ due, id });
    engine.timer_queue = std::move(live);
}

// Far beyond any game's timer, and far from where a steady-clock sum could overflow.
inline constexpr double longest_timer_ms = 1e12;

jsrt::HostResult nothing()
{
    return jsrt::Undefined {};
}

jsrt::HostResult log_text(LineEngine& engine, const jsrt::Args& args, std::string_view name)
{
    HostArgs in(args, name, 1);
    auto text = in.text(0);
    if (in.failed())
        return in.error();
    // The function's name doubles as the log level, so "log" and "warn" serve both the error
    // message and the log line.
    line_log(engine, name, text);
    return nothing();
}

jsrt::HostResult host_log(LineEngine& engine, const jsrt::Args& args)
{
    return log_text(engine, args, "log");
}

jsrt::HostResult host_warn(LineEngine& engine, const jsrt::Args& args)
{
    return log_text(engine, args, "warn");
}

jsrt::HostResult host_cwd(const jsrt::Args&)
{
    return to_valid_utf8(core_paths().base.string());
}

jsrt::HostResult host_timer(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "timer", 2);
    auto id = in.id(0);
    auto ms = in.number(1);
    if (in.failed())
        return in.error();
    // NaN has to go before the min below, which would pass it on to the integer cast, where it is
    // undefined.
    if (std::isnan(ms) || ms < 0)
        ms = 0;
    // Fractions are dropped, so 2.9 waits 2 ms, and infinity becomes the longest allowed wait.
    ms = std::min(std::trunc(ms), longest_timer_ms);
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    // Arming an id again overwrites its due time here, while the earlier queue entry stays. An
    // entry is therefore current only if its time matches the one in timer_due.
    engine.timer_due[id] = due;
    engine.timer_queue.push({ due, id });
    compact_timer_queue(engine);
    return nothing();
}

jsrt::HostResult host_clear_timer(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "clearTimer", 1);
    auto id = in.id(0);
    if (in.failed())
        return in.error();
    // Only the due time goes; the queue entry stays until it is taken out or a later host_timer
    // call compacts the queue. Clearing an unknown id does nothing.
    engine.timer_due.erase(id);
    return nothing();
}

jsrt::HostResult host_settings(LineEngine& engine, const jsrt::Args&)
{
    // Works on a copy, so the engine's settings stay as they are; settings that are not an object
    // count as empty. The port is set last and so replaces any "port" among the settings.
    Json copy = engine.settings.is_object() ? engine.settings : Json::object();
    copy["port"] = engine.port;
    return json_dump(copy);
}

// How a caught error reads for the user, for the host layer's logs and answers: the
// engine's own errors for memory, size and recursion in Vietnamese, and nothing for
// every other value, whose own text stands.
jsrt::HostResult host_error_text(const jsrt::Args& args)
{
    HostArgs in(args, "errorText", 1);
    if (in.failed())
        return in.error();
    // The argument may be a value of any type, so it is passed by index and not through one of the
    // typed readers.
    if (auto text = args.engine_error_text(0))
        return *text;
    return nothing();
}

// The host layer's marks of whose code runs: which rules load (0 is the core's own),
// and which loads have not ended. Without an argument `loadTag` only reads the mark.
jsrt::HostResult host_load_tag(LineEngine& engine, const jsrt::Args& args)
{
    // Without a machine there is no mark to read or set, and the answer is 0 even when an argument
    // was given.
    if (!engine.script || !engine.script->machine)
        return 0.0;
    auto& machine = *engine.script->machine;
    if (args.size() == 0)
        return static_cast<double>(machine.load());
    HostArgs in(args, "loadTag", 1);
    auto load = in.id(0);
    if (in.failed())
        return in.error();
    // The mark crosses to the script as a double, which holds whole numbers exactly only up to
    // 2^53.
    return static_cast<double>(machine.enter_load(load));
}

jsrt::HostResult host_live_loads(LineEngine& engine, const jsrt::Args& args)
{
    HostArgs in(args, "liveLoads", 2);
    auto running = in.id(0);
    auto staged = in.id(1);
    if (in.failed())
        return in.error();
    // The arguments are checked first, so a wrong type is reported even when there is no machine
    // to take the marks.
    if (engine.script && engine.script->machine)
        engine.script->machine->set_live_loads(running, staged);
    return nothing();
}

} // namespace

void add_script_host_functions(LineWiring& wiring)
{
    // The name given here is what the script calls, while the body passes its own literal to
    // HostArgs for error messages; keep the two equal when renaming.
    wiring.add_host_function("log", host_log);
    wiring.add_host_function("warn", host_warn);
    wiring.add_host_function("cwd", host_cwd);
    wiring.add_host_function("timer", host_timer);
    wiring.add_host_function("clearTimer", host_clear_timer);
    wiring.add_host_function("settings", host_settings);
    wiring.add_host_function("fsExists", host_fs_exists);
    wiring.add_host_function("fsReadText", host_fs_read_text);
    wiring.add_host_function("fsReadBytes", host_fs_read_bytes);
    wiring.add_host_function("fsWrite", host_fs_write);
    wiring.add_host_function("fsWriteQueued", host_fs_write_queued);
    wiring.add_host_function("fsWriteInTurn", host_fs_write_in_turn);
    wiring.add_host_function("fsAppend", host_fs_append);
    wiring.add_host_function("fsReaddir", host_fs_readdir);
    wiring.add_host_function("fsStat", host_fs_stat);
    wiring.add_host_function("fsMkdir", host_fs_mkdir);
    wiring.add_host_function("fsRm", host_fs_rm);
    wiring.add_host_function("fsRename", host_fs_rename);
    wiring.add_host_function("fsCopy", host_fs_copy);
    wiring.add_host_function("exec", host_exec);
    wiring.add_host_function("b64decode", host_b64decode);
    wiring.add_host_function("b64encode", host_b64encode);
    wiring.add_host_function("utf8encode", host_utf8encode);
    wiring.add_host_function("utf8decode", host_utf8decode);
    wiring.add_host_function("errorText", host_error_text);
    wiring.add_host_function("execFile", host_exec_file);
    wiring.add_host_function("loadTag", host_load_tag);
    wiring.add_host_function("liveLoads", host_live_loads);
}

void line_log(const LineEngine& engine, std::string_view level, std::string_view text)
{
    if (engine.id == 1)
        log_line(level, text);
    else
        log_line(level, fmt::format("[Line {}] {}", engine.id, text));
}

std::vector<jsrt::HostRow> host_function_rows(const std::shared_ptr<LineEngine>& engine)
{
    std::vector<jsrt::HostRow> rows;
    for (auto const& row : engine->wiring->host_functions()) {
        jsrt::HostFunction function;
        // The lambda holds the shared pointer, so the engine lives at least as long as the
        // function does. It copies the body pointer and not the row, which belongs to the wiring.
        if (row.with_engine)
            function = [engine, body = row.with_engine](const jsrt::Args& args) { return body(*engine, args); };
        else
            function = row.plain;
        // The row's name is only a view, so the machine's row gets its own string.
        rows.push_back({ std::string(row.name), std::move(function) });
    }
    return rows;
}
