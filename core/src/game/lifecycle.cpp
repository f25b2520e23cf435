#include "game/lifecycle.hpp"

#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/task.hpp"
#include "game/catalogue.hpp"
#include "game/config_schema.hpp"
#include "game/config_values.hpp"
#include "game/core_state.hpp"
#include "game/game_state.hpp"
#include "game/game_file_reads.hpp"
#include "game/line_music.hpp"
#include "game/line_settings.hpp"
#include "game/neighbours.hpp"
#include "game/rules_calls.hpp"
#include "game/stage_info.hpp"
#include "script/game_scripts.hpp"
#include "lines/line_hooks.hpp"
#include "lines/line_tables.hpp"
#include "script/host_functions.hpp"
#include "script/rules_loader.hpp"
#include "script/script_calls.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>

namespace fs = std::filesystem;

const char* const no_game_text = "Chưa mở game";

namespace {

constexpr auto core_state_delay = std::chrono::milliseconds(1200);
// A board that changes more often than the quiet wait is still written this often.
constexpr auto core_state_latest = std::chrono::seconds(5);
constexpr auto signature_interval = std::chrono::seconds(2);
// An onConfig that answers every change with another setCfg would recurse for ever.
constexpr int deepest_config_update = 8;

void line_warn(const LineEngine& engine, std::string_view text)
{
    line_log(engine, "warn", text);
}

void line_info(const LineEngine& engine, std::string_view text)
{
    line_log(engine, "log", text);
}

Json read_lines_object(const fs::path& game_dir)
{
    auto lines = read_game_json_file(game_dir / "voice.json");
    return lines && lines->is_object() ? std::move(*lines) : Json::object();
}

// The game's scripts go into the shared store first, so the loader sees what is on disk now.
std::expected<StageReport, std::string> stage_rules(LineEngine& engine, const Json& entry, const Json& info)
{
    fs::path rules_file = json_to_text(entry.contains("rulesFile") ? entry["rulesFile"] : Json());
    store_game_scripts_from(rules_file.parent_path());
    return load_rules_module(engine, entry, info);
}

void set_game_files_slot(LineEngine& engine, std::optional<GameWebState> files)
{
    // The replaced value dies outside the lock.
    std::optional<GameWebState> old;
    {
        std::unique_lock guard(engine.shared->web_state_lock);
        old = std::exchange(engine.shared->web_state, std::move(files));
    }
}

// The host layer's own steps fail only when the script machine is broken or cuts them
// off; the line goes on without them, so the failure is logged rather than returned.
void run_host_step(LineEngine& engine, std::string_view name)
{
    if (auto done = call_host_action(engine, name); !done)
        line_warn(engine, fmt::format("[Game] Máy JS không làm được bước {}: {}", name, done.error()));
}

// Without this the rules go on with the values they had.
void hand_cfg_to_rules(LineEngine& engine, const Json& cfg)
{
    if (auto handed = call_host_set_cfg(engine, json_dump(cfg)); !handed)
        line_warn(engine, "[Cấu hình] Không đưa được cấu hình vào luật của game: " + handed.error());
}

std::string text_of(const Json& entry, const char* key)
{
    return entry.is_object() && entry.contains(key) ? json_to_text(entry[key]) : std::string();
}

} // namespace

void schedule_core_state_save(LineEngine& engine)
{
    auto& state = game_state(engine);
    auto now = std::chrono::steady_clock::now();
    if (!state.state_save_latest)
        state.state_save_latest = now + core_state_latest;
    state.state_save_due = std::min(now + core_state_delay, *state.state_save_latest);
}

void save_core_state(LineEngine& engine)
{
    auto const& state = game_state(engine);
    if (!state.core_state_path)
        return;
    queue_file_write(*state.core_state_path,
        core_state_text(state.board, state.board_room_id, state.donors, state.recent_events.list()));
}

std::string no_game_call_text(const LineEngine& engine, std::string_view method)
{
    auto const& stopped = game_state(engine).stopped;
    return stopped ? stopped->reason : no_such_method_text(method);
}

void answer_pending_game_calls(LineEngine& engine)
{
    auto& state = game_state(engine);
    auto pending = std::move(state.pending_calls);
    state.pending_calls.clear();
    for (auto& [id, call] : pending)
        reply_err(call.reply, no_game_call_text(engine, call.method));
}

Json running_game_summary(const LineEngine& engine)
{
    if (!game_running(engine))
        return nullptr;
    auto const& state = game_state(engine);
    auto const& meta = state.game->meta;
    Json summary = Json::object();
    summary["id"] = state.game->id;
    summary["name"] = meta.is_object() && meta.contains("name") ? meta["name"] : Json();
    summary["icon"] = text_of(meta, "icon");
    return summary;
}

void stop_game(LineEngine& engine)
{
    auto& state = game_state(engine);
    if (!state.game)
        return;
    clear_line_auto_sim(engine);
    // Hooks are called for what they do; the host layer logs a hook that fails.
    (void)call_rules_hook(engine, "onStop", Json::array());
    close_line_music_store(engine);
    run_host_step(engine, "unload");
    settle_rules_loads(engine, RulesStep::unloaded);
    answer_pending_game_calls(engine);
    flush_core_state(engine);
    state.game.reset();
    state.prepared_only = false;
    state.core_state_path.reset();
    set_game_files_slot(engine, std::nullopt);
    game_count_changed(engine);
}

void stop_game_because(LineEngine& engine, std::string reason)
{
    auto& state = game_state(engine);
    if (!state.game)
        return;
    // Set first, so that the calls still waiting on the game are told as well.
    state.stopped = StoppedGame { state.game->id, std::move(reason) };
    stop_game(engine);
}

namespace {

// How far a start got: what a start that fails has to take back.
enum class StartStage { nothing, stopping, staging, committed };

struct StartProgress {
    StartStage stage = StartStage::nothing;
    std::string step; // what the start was doing, as the failure's text says it
};

// A fault of a step of a start or a reload in the words the user reads.
std::string step_fault_text(std::exception_ptr fault)
{
    try {
        std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
        return "không đủ bộ nhớ";
    } catch (const fs::filesystem_error& error) {
        return fmt::format("lỗi file {}: {}", error.path1().string(), error.code().message());
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::resource_unavailable_try_again)
            return "hệ thống không cho tạo thêm luồng hay tiến trình";
        return "lỗi hệ thống: " + error.code().message();
    } catch (...) {
        return fault_text(std::current_exception());
    }
}

// Takes back what a start that failed had loaded, as a stop would: the rules that
// already run get their onStop and are unloaded with their timers and handlers; rules
// only staged are dropped.
void abandon_start(LineEngine& engine, StartStage stage)
{
    if (stage == StartStage::nothing)
        return;
    auto& state = game_state(engine);
    bool staged_only = stage == StartStage::staging;
    try {
        if (staged_only) {
            run_host_step(engine, "unstage");
            settle_rules_loads(engine, RulesStep::unstaged);
        } else {
            stop_game(engine); // the new rules, or the old ones whose stop failed part-way
        }
        return;
    } catch (...) {
        line_warn(engine, "[Game] Dừng game mở dở bị lỗi: " + step_fault_text(std::current_exception()));
    }
    // The stop itself failed part-way; whatever it left, the rules must not run on.
    (void)call_host_action(engine, staged_only ? "unstage" : "unload");
    state.game.reset();
    state.prepared_only = false;
    state.core_state_path.reset();
    set_game_files_slot(engine, std::nullopt);
}

std::expected<Json, std::string> open_game(LineEngine& engine, const std::string& id, bool prep, StartProgress& progress)
{
    progress.step = "đọc danh sách game";
    auto entry = find_game(list_games(), id);
    if (!entry)
        return std::unexpected(fmt::format("Không tìm thấy game: {}", id));
    progress.step = "dừng game đang mở";
    progress.stage = StartStage::stopping;
    stop_game(engine);
    progress.stage = StartStage::nothing;
    auto& state = game_state(engine);
    state.stopped.reset();

    auto game_dir = game_folder_path(id).value_or(core_paths().games / id);
    auto data_dir = engine.line_dir / id;
    std::error_code ignored;
    fs::create_directories(data_dir, ignored);

    progress.step = "đọc file " + (data_dir / "config.json").string();
    auto stored = read_saved_game_object(data_dir / "config.json", Json::object());
    progress.step = "đọc file " + (game_dir / "voice.json").string();
    auto lines = read_lines_object(game_dir);
    progress.step = "đưa cấu hình vào luật của game";
    auto first_schema = build_game_config_schema(*entry, false);
    hand_cfg_to_rules(engine, apply_config_defaults(first_schema, stored));

    progress.step = "nạp luật của game";
    progress.stage = StartStage::staging;
    auto info = build_stage_info(id, *entry, game_dir, data_dir);
    auto staged = stage_rules(engine, *entry, info);
    if (!staged) {
        progress.stage = StartStage::nothing;
        run_host_step(engine, "unstage");
        settle_rules_loads(engine, RulesStep::unstaged);
        return std::unexpected(staged.error());
    }

    auto schema = build_game_config_schema(*entry, staged->has_welcome);
    auto cfg = apply_config_defaults(schema, stored);
    progress.step = "đọc file " + (data_dir / "state.json").string();
    auto script_state = initial_script_state(staged->default_state, data_dir / "state.json");
    progress.step = "cho luật của game chạy";
    std::array<jsrt::CallArg, 3> commit_args { json_dump(script_state), json_dump(cfg), json_dump(lines) };
    if (auto committed = call_host(engine, "commit", commit_args); !committed) {
        // Staged rules left behind would keep the timers their module and factory armed.
        progress.stage = StartStage::nothing;
        run_host_step(engine, "unstage");
        settle_rules_loads(engine, RulesStep::unstaged);
        return std::unexpected(committed.error());
    }
    progress.stage = StartStage::committed;
    settle_rules_loads(engine, RulesStep::committed);

    // The rules run from here on, so the line holds them as its game at once: a step
    // below that fails then stops them as any game is stopped.
    auto name = text_of(*entry, "name");
    auto icon = text_of(*entry, "icon");
    RunningGame game;
    game.id = id;
    game.dir = game_dir;
    game.data_dir = data_dir;
    game.rules_file = text_of(*entry, "rulesFile");
    game.cfg = std::move(cfg);
    game.stored_cfg = std::move(stored);
    game.schema = std::move(schema);
    game.config_file = data_dir / "config.json";
    game.meta = *entry;
    game.files_signature = game_files_signature(game.rules_file, game.dir);
    state.game = std::move(game);
    state.prepared_only = prep;

    // Until it has been read whole, the file is not the game's to save: a board given
    // up for want of memory must not be written over it.
    auto core_state_file = data_dir / "core-state.json";
    progress.step = "đọc file " + core_state_file.string();
    auto saved = read_core_state(core_state_file);
    state.board = std::move(saved.board);
    state.board_room_id = std::move(saved.board_room_id);
    state.donors = std::move(saved.donors);
    state.recent_events.assign(saved.recent_events);
    state.core_state_path = core_state_file;

    progress.step = "mở kho nhạc của line";
    set_game_files_slot(engine, GameWebState { game_dir / "public" });
    close_line_music_store(engine);
    auto music = text_of(*entry, "music");
    if (music.empty() || music == "_music.html")
        open_line_music_store(engine, data_dir);
    if (!prep) {
        progress.step = "lưu file " + engine.core_json_path.string();
        engine.settings["lastGame"] = id;
        save_core_json(engine);
    }
    game_count_changed(engine);

    progress.step = "gọi onStart của game";
    (void)call_rules_hook(engine, "onStart", Json::array()); // a failing hook is logged by the host layer
    if (prep)
        line_info(engine, fmt::format("[Game] Mở sẵn để tùy chỉnh (chưa chạy): {} {} ({})", icon, name, id));
    else
        line_info(engine, fmt::format("[Game] Đã nạp: {} {} ({})", icon, name, id));

    progress.step = "báo game mới cho các trang của line";
    if (prep) {
        clear_line_auto_sim(engine);
    } else {
        set_line_auto_sim(engine, is_core_setting_on(engine, "autoSim"));
        Json reload = Json::object();
        reload["game"] = id;
        notify_line(engine, "live.reload", reload);
    }
    push_line_state_from_below(engine);
    return line_state_snapshot(engine);
}

} // namespace

std::expected<Json, std::string> start_game(LineEngine& engine, const std::string& id, bool prep)
{
    StartProgress progress;
    try {
        return open_game(engine, id, prep, progress);
    } catch (...) {
        // Memory, a thread or a file the system would not give: the start fails, not the line.
        auto text = fmt::format("Không mở được game {}: lỗi khi {} ({})", id, progress.step,
            step_fault_text(std::current_exception()));
        line_warn(engine, "[Game] " + text);
        abandon_start(engine, progress.stage);
        // The pages may have been told of the game already.
        if (progress.stage == StartStage::committed) {
            try {
                push_line_state_from_below(engine);
            } catch (...) {
                line_warn(engine, "[Game] Không báo được cho các trang rằng game đã đóng: " + step_fault_text(std::current_exception()));
            }
        }
        return std::unexpected(text);
    }
}

Json reload_game_rules(LineEngine& engine, std::string_view reason)
{
    auto result = [](std::optional<std::string> error) {
        Json answer = Json::object();
        answer["ok"] = !error;
        if (error)
            answer["error"] = *error;
        return answer;
    };
    auto& state = game_state(engine);
    if (!state.game)
        return result(std::string(no_game_text));
    if (state.reloading)
        return result(std::string("Đang nạp lại"));
    state.reloading = true;
    auto id = state.game->id;

    auto attempt = [&]() -> std::optional<std::string> {
        auto entry = find_game(list_games(), id);
        if (!entry)
            return fmt::format("Không còn thấy game {}", id);
        auto info = build_stage_info(id, *entry, state.game->dir, state.game->data_dir);
        // Hooks are called for what they do; the host layer logs a hook that fails.
        (void)call_rules_hook(engine, "onStop", Json::array());
        auto staged = stage_rules(engine, *entry, info);
        if (!staged) {
            run_host_step(engine, "unstage");
            settle_rules_loads(engine, RulesStep::unstaged);
            (void)call_rules_hook(engine, "onStart", Json::array());
            return staged.error();
        }
        if (!state.game)
            return std::string(no_game_text);
        auto lines = read_lines_object(state.game->dir);
        state.game->meta = *entry;
        state.game->rules_file = text_of(*entry, "rulesFile");
        std::array<jsrt::CallArg, 2> swap_args { std::string("{}"), json_dump(lines) };
        if (auto swapped = call_host(engine, "swap", swap_args); !swapped)
            return swapped.error();
        settle_rules_loads(engine, RulesStep::committed);
        // The rules these calls were made to are gone.
        answer_pending_game_calls(engine);
        if (!state.game)
            return std::string(no_game_text);
        state.game->schema = build_game_config_schema(state.game->meta, staged->has_welcome);
        state.game->cfg = apply_config_defaults(state.game->schema, state.game->stored_cfg);
        hand_cfg_to_rules(engine, state.game->cfg);
        (void)call_rules_hook(engine, "onStart", Json::array()); // logged by the host layer when it fails
        line_info(engine, fmt::format("[Game] Đã nạp lại luật {} ({})", text_of(*entry, "name"), reason));
        push_line_state_from_below(engine);
        return std::nullopt;
    };
    std::optional<std::string> failure;
    try {
        failure = attempt();
    } catch (...) {
        // Memory or a thread the system would not give: the reload fails, and its flag
        // must not stay set, which would refuse every later reload.
        failure = "Lỗi khi nạp lại luật: " + step_fault_text(std::current_exception());
        run_host_step(engine, "unstage");
        settle_rules_loads(engine, RulesStep::unstaged);
    }

    if (state.game)
        state.game->files_signature = game_files_signature(state.game->rules_file, state.game->dir);
    state.reloading = false;
    if (failure)
        line_warn(engine, fmt::format("[Game] Luật mới của {} bị lỗi, vẫn chạy luật cũ: {}", id, *failure));
    return result(failure);
}

Json update_game_config(LineEngine& engine, const Json& incoming)
{
    auto& state = game_state(engine);
    if (!state.game) {
        Json answer = Json::object();
        answer["ok"] = false;
        answer["error"] = no_game_text;
        return answer;
    }
    auto& game = *state.game;
    auto changed = apply_config_changes(game.schema, game.cfg, game.stored_cfg, incoming);
    // Copies: the script may change or close the game from inside the calls below.
    Json cfg = game.cfg;
    Json stored = game.stored_cfg;
    auto config_file = game.config_file;

    if (!changed.empty()) {
        hand_cfg_to_rules(engine, cfg);
        if (auto written = write_file_atomic(config_file, stored_config_text(stored)); !written)
            line_warn(engine, "[Cấu hình] Không lưu được: " + written.error());
        if (std::find(changed.begin(), changed.end(), Json("showGifts")) != changed.end()) {
            Json board = Json::object();
            board["show"] = !(cfg.contains("showGifts") && cfg["showGifts"].is_boolean() && !cfg["showGifts"].get<bool>());
            notify_line(engine, "live.giftBoard", board);
        }
        if (state.config_depth < deepest_config_update) {
            ++state.config_depth;
            Json args = Json::array();
            args.push_back(rules_cfg_marker);
            args.push_back(changed);
            (void)call_rules_hook(engine, "onConfig", args); // a failing hook is logged by the host layer
            --state.config_depth;
        } else if (!state.config_depth_warned) {
            state.config_depth_warned = true;
            line_warn(engine, fmt::format("[Cấu hình] onConfig đổi cấu hình lồng quá {} tầng; các thay đổi sau vẫn được lưu nhưng không gọi onConfig nữa", deepest_config_update));
        }
        if (state.config_depth == 0)
            state.config_depth_warned = false;
        game_config_changed(engine);
        push_line_state_from_below(engine);
    }

    Json answer = Json::object();
    answer["ok"] = true;
    answer["changed"] = std::move(changed);
    answer["values"] = std::move(cfg);
    return answer;
}

Json rpc_core_get_config(LineEngine& engine)
{
    auto const& state = game_state(engine);
    if (!state.game)
        return nullptr;
    return config_answer(state.game->id, state.game->schema, state.game->cfg, state.game->stored_cfg);
}

void flush_core_state(LineEngine& engine)
{
    auto& state = game_state(engine);
    if (!state.state_save_due)
        return;
    state.state_save_due.reset();
    state.state_save_latest.reset();
    save_core_state(engine);
}

void save_due_core_state(LineEngine& engine)
{
    auto const& due = game_state(engine).state_save_due;
    if (due && std::chrono::steady_clock::now() >= *due)
        flush_core_state(engine);
}

void reload_changed_rules(LineEngine& engine)
{
    auto& state = game_state(engine);
    auto now = std::chrono::steady_clock::now();
    if (now < state.next_signature_check)
        return;
    state.next_signature_check = now + signature_interval;
    if (!state.game || state.reloading || state.game->files_signature.empty())
        return;
    if (game_files_signature(state.game->rules_file, state.game->dir) != state.game->files_signature)
        (void)reload_game_rules(engine, "file đổi"); // it logs a failed reload itself
}

void add_game_snapshot_members(LineEngine& engine, Json& snapshot)
{
    if (auto music = music_status_json(engine); !music.is_null())
        snapshot["music"] = std::move(music);
    if (auto const& stopped = game_state(engine).stopped) {
        Json shown = Json::object();
        shown["id"] = stopped->id;
        shown["reason"] = stopped->reason;
        snapshot["gameStopped"] = std::move(shown);
    }
    if (!game_state(engine).game)
        return;
    Json args = Json::array();
    args.push_back(rules_state_marker);
    auto shown = call_rules_hook(engine, "publicState", args);
    // The hook may have closed the game.
    auto const& state = game_state(engine);
    if (!state.game)
        return;
    bool own_items = false;
    for (auto const& item : state.game->schema)
        if (item.is_object() && !json_to_text(item.value("key", Json())).starts_with("voice."))
            own_items = true;
    if (own_items) {
        Json cfg = Json::object();
        for (auto const& [key, value] : state.game->cfg.items())
            if (!key.starts_with("voice."))
                cfg[key] = value;
        snapshot["cfg"] = std::move(cfg);
    }
    if (shown && shown->is_object())
        merge_json_object(snapshot, std::move(*shown));
}
