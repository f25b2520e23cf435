// The line's methods that report its state and change its settings.
#include "base/file_writer.hpp"
#include "base/limits.hpp"
#include "base/text.hpp"
#include "commands/broadcast.hpp"
#include "commands/commands_wiring.hpp"
#include "commands/debug_report.hpp"
#include "commands/output_links.hpp"
#include "commands/preview.hpp"
#include "commands/settings_helpers.hpp"
#include "commands/snapshot.hpp"
#include "game/catalogue.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "game/line_settings.hpp"
#include "game/neighbours.hpp"
#include "game/rules_calls.hpp"
#include "lines/desktop_seen.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "lines/line_tables.hpp"
#include "lines/registry.hpp"
#include "live/connection.hpp"
#include "live/euler_key.hpp"
#include "platform/audio_devices.hpp"
#include "script/line_wiring.hpp"

#include <fmt/format.h>

#include <array>

namespace {

// A snapshot may be built on its own line's thread only, so each line gets a job instead of a
// direct call from here.
void push_state_to_every_line()
{
    for (auto const& line : list_lines())
        post_line_job(*line, [](LineEngine& engine) { push_line_state(engine); });
}

// Starts from the same snapshot the pages are sent and adds what only this answer carries. A
// snapshot member with one of these names is overwritten.
void core_get_state(LineEngine& engine, Json&, RpcReply reply)
{
    auto state = build_state_snapshot(engine);
    state["lines"] = list_line_summaries();
    state["games"] = rpc_core_list_games();
    state["core"] = engine.settings;
    state["links"] = output_links(engine.port);
    state["debug"] = build_debug_info(engine);
    state["config"] = rpc_core_get_config(engine);
    auto buttons = read_rules_prop(engine, "adminButtons");
    // Rules without adminButtons, or with something other than an array there, give an empty
    // array, so the member is an array in every answer.
    state["adminButtons"] = buttons && buttons->is_array() ? std::move(*buttons) : Json::array();
    reply_ok(reply, std::move(state));
}

// The mode belongs to all lines together: it lives in a file of its own, not in engine.settings,
// which is why every line has to push its state afterwards.
void core_set_tt_mode(LineEngine&, Json& params, RpcReply reply)
{
    auto mode = param_text(params, "mode");
    if (!is_tt_mode(mode))
        return reply_err(reply, "Chế độ kết nối không hợp lệ");
    auto written = write_file_atomic(tt_mode_path(), mode);
    // Runs before the result is looked at, so it is called after a failed write too; the state
    // push and the ok answer need a successful one.
    tt_mode_written();
    if (!written)
        return reply_err(reply, written.error());
    push_state_to_every_line();
    Json answer = ok_answer();
    answer["ttMode"] = mode;
    reply_ok(reply, std::move(answer));
}

Json links_answer(Json links)
{
    Json answer = ok_answer();
    answer["links"] = std::move(links);
    return answer;
}

// Everything is taken by value because the coroutine goes on after core_set_output has returned;
// the links and the reply live in its frame during the wait.
asio::awaitable<void> output_reply_task(ReplyReceiver<RpcResult> preview, Json links, RpcReply reply)
{
    // Only the moment matters: the preview logs its own outcome, and the links stand either way.
    (void)co_await preview.wait();
    reply_ok(reply, links_answer(std::move(links)));
}

// The setting is stored before the preview window opens, because the window's address carries the
// output choice. With no game running or openPreview off, the answer goes out at once; otherwise
// it waits for the preview's outcome.
void core_set_output(LineEngine& engine, Json& params, RpcReply reply)
{
    engine.settings["output"] = normalize_output(param_value(params, "output"));
    save_core_json(engine);
    bool preview_follows = game_running(engine) && is_core_setting_on(engine, "openPreview");
    push_line_state(engine);
    // Taken here, while the engine is at hand: the task that may send them later gets no engine.
    auto links = output_links(engine.port);
    if (!preview_follows)
        return reply_ok(reply, links_answer(std::move(links)));
    auto [sender, receiver] = make_reply_slot<RpcResult>();
    open_preview_window(engine, std::move(sender));
    spawn_task(output_reply_task(std::move(receiver), std::move(links), std::move(reply)));
}

void core_set_auto_sim(LineEngine& engine, Json& params, RpcReply reply)
{
    set_line_auto_sim(engine, json_truthy(param_value(params, "enabled")));
    save_core_json(engine);
    push_line_state(engine);
    reply_ok(reply, build_state_snapshot(engine));
}

void core_set_euler_key(LineEngine&, Json& params, RpcReply reply)
{
    // Clearing goes first, so a call with both a true "clear" and a "key" removes the key files
    // and ignores the key.
    if (json_truthy(param_value(params, "clear"))) {
        remove_euler_key_files();
        push_state_to_every_line();
        Json answer = ok_answer();
        answer["cleared"] = true;
        // A key in the secondary folder or in EULER_API_KEY stays in force; the user is told.
        answer["hasEulerKey"] = !read_euler_key().empty();
        return reply_ok(reply, std::move(answer));
    }
    auto key = std::string(trim_unicode_space(param_text(params, "key")));
    if (key.empty())
        return reply_err(reply, "Khóa trống");
    // Counted in bytes after trimming, both ends included: 16 and 200 pass, 15 and 201 do not.
    // What passes is pure ASCII, so bytes and characters are the same number.
    if (key.size() < 16 || key.size() > 200 || key_has_bad_char(key))
        return reply_err(reply, "Khóa không đúng dạng");
    if (auto saved = save_euler_key(key); !saved)
        return reply_err(reply, "Không lưu được khoá: " + saved.error());
    // Reached only once the key is on disk, so no line is handed a key that failed to save.
    for (auto const& line : list_lines())
        post_euler_key_to_line(line->commands, key);
    reply_ok(reply, ok_answer());
}

// Works in two passes over a copy: every value is checked before the first one is stored, so one
// value that is too long refuses the call and leaves the settings as they were. Params that are no
// object change nothing but still get a save, a push and a snapshot.
void core_update_settings(LineEngine& engine, Json& params, RpcReply reply)
{
    // Other keys in the params are ignored without an error, except autoSim, which is handled on
    // its own below.
    static constexpr std::array taken_keys { "ttsEnabled", "ttsEngine", "ttsVoice", "output", "openPreview",
        "commentLimitSec", "commentLimitGifterSec", "autoSimIntervalMs" };
    if (params.is_object()) {
        Json copy = params;
        if (copy.contains("output"))
            copy["output"] = normalize_output(copy["output"]);
        // An unknown engine is dropped and the current one stays, while an unknown output has just
        // become "speaker".
        if (copy.contains("ttsEngine")) {
            auto name = json_to_text(copy["ttsEngine"]);
            if (name != "google" && name != "vieneu" && name != "omni")
                copy.erase("ttsEngine");
        }
        // The size is that of the value's JSON text, so quotes and escapes count: the string abc
        // takes 5 bytes.
        for (auto key : taken_keys)
            if (auto found = copy.find(key); found != copy.end() && json_dump(*found).size() > setting_value_limit)
                return reply_err(reply, fmt::format("Giá trị {} quá dài (tối đa {} byte)", key, setting_value_limit));
        for (auto key : taken_keys)
            if (auto found = copy.find(key); found != copy.end())
                engine.settings[key] = *found;
        // Not one of the taken keys, because it has to go through set_line_auto_sim; it comes
        // after the size check so that a refused call leaves it alone.
        if (auto found = copy.find("autoSim"); found != copy.end())
            set_line_auto_sim(engine, json_truthy(*found));
    }
    save_core_json(engine);
    push_line_state(engine);
    reply_ok(reply, build_state_snapshot(engine));
}

void core_open_preview(LineEngine& engine, Json&, RpcReply reply)
{
    open_preview_window(engine, std::move(reply));
}

asio::awaitable<void> audio_devices_task(RpcReply reply)
{
    auto names = co_await list_audio_devices();
    Json list = Json::array();
    for (auto& name : names)
        list.push_back(std::move(name));
    reply_ok(reply, std::move(list));
}

// Listing the devices is awaited in a task, so the line can go on with other jobs meanwhile.
void core_audio_devices(LineEngine&, Json&, RpcReply reply)
{
    spawn_task(audio_devices_task(std::move(reply)));
}

// The call itself is the sign that the desktop is there, noted before the answer is built. Sorting
// by id keeps the statuses in the same order from call to call, whatever order list_lines gives.
void lines_wv_sync(LineEngine&, Json&, RpcReply reply)
{
    note_desktop_seen();
    auto lines = list_lines();
    std::sort(lines.begin(), lines.end(), [](const LineRef& a, const LineRef& b) { return a->id < b->id; });
    Json statuses = Json::array();
    for (auto const& line : lines)
        statuses.push_back(line->shared->status.get());
    reply_ok(reply, std::move(statuses));
}

} // namespace

void add_settings_methods(LineWiring& wiring)
{
    wiring.add_method("core.getState", core_get_state);
    wiring.add_method("core.setTtMode", core_set_tt_mode);
    wiring.add_method("core.setOutput", core_set_output);
    wiring.add_method("core.setAutoSim", core_set_auto_sim);
    wiring.add_method("core.setEulerKey", core_set_euler_key);
    wiring.add_method("core.updateSettings", core_update_settings);
    wiring.add_method("core.openPreview", core_open_preview);
    wiring.add_method("core.audioDevices", core_audio_devices);
    wiring.add_method("lines.wvSync", lines_wv_sync);
}
