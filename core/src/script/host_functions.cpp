#include "script/host_functions.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "lines/line_engine.hpp"
#include "script/host_args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace {

// Clearing or re-arming leaves the old queue entry behind until its due time, which
// may be far off; a game that re-arms on every event would grow the queue without end.
void compact_timer_queue(LineEngine& engine)
{
    if (engine.timer_queue.size() <= 2 * engine.timer_due.size() + 64)
        return;
    ScriptTimerQueue live;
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
    if (std::isnan(ms) || ms < 0)
        ms = 0;
    ms = std::min(std::trunc(ms), longest_timer_ms);
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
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
    engine.timer_due.erase(id);
    return nothing();
}

jsrt::HostResult host_settings(LineEngine& engine, const jsrt::Args&)
{
    Json copy = engine.settings.is_object() ? engine.settings : Json::object();
    copy["port"] = engine.port;
    return json_dump(copy);
}

const HostFunctionTable script_rows {
    { 1, "log", host_log },
    { 2, "warn", host_warn },
    { 3, "cwd", host_cwd },
    { 4, "timer", host_timer },
    { 5, "clearTimer", host_clear_timer },
    { 28, "settings", host_settings },
    { 34, "fsExists", host_fs_exists },
    { 35, "fsReadText", host_fs_read_text },
    { 36, "fsReadBytes", host_fs_read_bytes },
    { 37, "fsWrite", host_fs_write },
    { 38, "fsAppend", host_fs_append },
    { 39, "fsReaddir", host_fs_readdir },
    { 40, "fsStat", host_fs_stat },
    { 41, "fsMkdir", host_fs_mkdir },
    { 42, "fsRm", host_fs_rm },
    { 43, "fsRename", host_fs_rename },
    { 44, "fsCopy", host_fs_copy },
    { 45, "exec", host_exec },
    { 46, "b64decode", host_b64decode },
    { 47, "b64encode", host_b64encode },
    { 48, "utf8encode", host_utf8encode },
    { 49, "utf8decode", host_utf8decode },
    // Our argument-vector start stays after every row of the other subsystems.
    { 54, "execFile", host_exec_file },
};

} // namespace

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
    for (auto const& row : HostFunctionTable::rows()) {
        jsrt::HostFunction function;
        if (row.with_engine)
            function = [engine, body = row.with_engine](const jsrt::Args& args) { return body(*engine, args); };
        else
            function = row.plain;
        rows.push_back({ std::string(row.name), std::move(function) });
    }
    return rows;
}
