#include "script/host_functions.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "live/session.hpp"
#include "music/music_host.hpp"
#include "script/host_args.hpp"
#include "script/line_engine.hpp"

#include <fmt/format.h>

#include <cmath>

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

using Engine = std::shared_ptr<LineEngine>;

// Far beyond any game's timer, and far from where a steady-clock sum could overflow.
inline constexpr double longest_timer_ms = 1e12;

jsrt::HostResult nothing()
{
    return jsrt::Undefined {};
}

jsrt::HostRow log_row(const Engine& engine, std::string name, std::string level)
{
    return { name, [engine, name, level](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, name, 1);
                auto text = in.text(0);
                if (in.failed())
                    return in.error();
                line_log(*engine, level, text);
                return nothing();
            } };
}

jsrt::HostRow cwd_row()
{
    return { "cwd", [](const jsrt::Args&) -> jsrt::HostResult { return to_valid_utf8(core_paths().base.string()); } };
}

jsrt::HostRow timer_row(const Engine& engine)
{
    return { "timer", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "timer", 2);
                auto id = in.id(0);
                auto ms = in.number(1);
                if (in.failed())
                    return in.error();
                if (std::isnan(ms) || ms < 0)
                    ms = 0;
                ms = std::min(std::trunc(ms), longest_timer_ms);
                auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
                engine->timer_due[id] = due;
                engine->timer_queue.push({ due, id });
                compact_timer_queue(*engine);
                return nothing();
            } };
}

jsrt::HostRow clear_timer_row(const Engine& engine)
{
    return { "clearTimer", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "clearTimer", 1);
                auto id = in.id(0);
                if (in.failed())
                    return in.error();
                engine->timer_due.erase(id);
                return nothing();
            } };
}

jsrt::HostRow connected_row(const Engine& engine)
{
    return { "connected", [engine](const jsrt::Args&) -> jsrt::HostResult {
                auto found = engine->tiktok.find("connected");
                return found != engine->tiktok.end() && json_truthy(*found);
            } };
}

jsrt::HostRow viewer_count_row(const Engine& engine)
{
    return { "viewerCount", [engine](const jsrt::Args&) -> jsrt::HostResult {
                auto found = engine->tiktok.find("viewerCount");
                double count = found == engine->tiktok.end() ? 0 : json_to_f64(*found);
                return std::isnan(count) || count < 0 ? 0.0 : count;
            } };
}

jsrt::HostRow real_active_count_row(const Engine& engine)
{
    return { "realActiveCount", [engine](const jsrt::Args& args) -> jsrt::HostResult {
                HostArgs in(args, "realActiveCount", 1);
                auto window = in.count(0);
                if (in.failed())
                    return in.error();
                return static_cast<double>(real_active_count(*engine, window));
            } };
}

jsrt::HostRow last_real_at_row(const Engine& engine)
{
    return { "lastRealAt", [engine](const jsrt::Args&) -> jsrt::HostResult { return static_cast<double>(engine->last_real_at); } };
}

jsrt::HostRow sim_rows(const Engine& engine, std::string name)
{
    return { name, [engine, name](const jsrt::Args&) -> jsrt::HostResult {
                if (name == "isSim")
                    return engine->sim;
                engine->sim = name == "simBegin";
                return nothing();
            } };
}

jsrt::HostRow settings_row(const Engine& engine)
{
    return { "settings", [engine](const jsrt::Args&) -> jsrt::HostResult {
                Json copy = engine->settings.is_object() ? engine->settings : Json::object();
                copy["port"] = engine->port;
                return json_dump(copy);
            } };
}

jsrt::HostRow plain_row(std::string name, jsrt::HostResult (*body)(const jsrt::Args&))
{
    return { std::move(name), body };
}

} // namespace

void line_log(const LineEngine& engine, std::string_view level, std::string_view text)
{
    if (engine.id == 1)
        log_line(level, text);
    else
        log_line(level, fmt::format("[Line {}] {}", engine.id, text));
}

std::vector<jsrt::HostRow> host_function_rows(const Engine& engine)
{
    // The table's order is what scripts see in Object.keys(__fw). Rows of the
    // subsystems that are not here yet (events, names and speech, the coin board,
    // game settings and replies) take their places when they land;
    // execFile, our argument-vector start, stays last.
    std::vector<jsrt::HostRow> rows;
    rows.push_back(log_row(engine, "log", "log"));
    rows.push_back(log_row(engine, "warn", "warn"));
    rows.push_back(cwd_row());
    rows.push_back(timer_row(engine));
    rows.push_back(clear_timer_row(engine));
    rows.push_back(connected_row(engine));
    rows.push_back(viewer_count_row(engine));
    rows.push_back(real_active_count_row(engine));
    rows.push_back(last_real_at_row(engine));
    rows.push_back(sim_rows(engine, "isSim"));
    rows.push_back(sim_rows(engine, "simBegin"));
    rows.push_back(sim_rows(engine, "simEnd"));
    rows.push_back(settings_row(engine));
    rows.push_back(plain_row("fsExists", host_fs_exists));
    rows.push_back(plain_row("fsReadText", host_fs_read_text));
    rows.push_back(plain_row("fsReadBytes", host_fs_read_bytes));
    rows.push_back(plain_row("fsWrite", host_fs_write));
    rows.push_back(plain_row("fsAppend", host_fs_append));
    rows.push_back(plain_row("fsReaddir", host_fs_readdir));
    rows.push_back(plain_row("fsStat", host_fs_stat));
    rows.push_back(plain_row("fsMkdir", host_fs_mkdir));
    rows.push_back(plain_row("fsRm", host_fs_rm));
    rows.push_back(plain_row("fsRename", host_fs_rename));
    rows.push_back(plain_row("fsCopy", host_fs_copy));
    rows.push_back(plain_row("exec", host_exec));
    rows.push_back(plain_row("b64decode", host_b64decode));
    rows.push_back(plain_row("b64encode", host_b64encode));
    rows.push_back(plain_row("utf8encode", host_utf8encode));
    rows.push_back(plain_row("utf8decode", host_utf8decode));
    for (auto& row : music_host_rows(engine))
        rows.push_back(std::move(row));
    rows.push_back(plain_row("execFile", host_exec_file));
    return rows;
}
