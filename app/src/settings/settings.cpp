#include "settings/settings.hpp"

#include "base/app_log.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex settings_lock;
std::optional<Json> settings_slot;

// SettingsSaveState: the moment of the last change the debounced save has not taken up,
// and how many changes were made and how many of them a finished write holds. The
// counts, not the moment, tell the end of the process what is still to write: a debounced
// save that has taken up a change may not have written it yet.
std::mutex save_state_lock;
std::optional<Clock::time_point> last_unsaved_change;
// The first change the pending save has to take up: a stream of changes that never
// pauses (a slider held down, a page that patches every 200 ms) is still written by then.
std::optional<Clock::time_point> first_unsaved_change;
std::uint64_t changes_made = 0;
std::uint64_t changes_saved = 0;

// Two saves (a debounced one and a flush, or two bursts) never write at once, and each
// takes its snapshot once it holds the file, so an older snapshot never lands after a newer one.
std::mutex file_write_lock;

// What the page tells the user once about a settings file this start could not read.
std::mutex notice_lock;
std::optional<std::string> damage_notice;

std::string shown_path(const fs::path& path)
{
    return valid_utf8(path.string());
}

void keep_unreadable_copy(const fs::path& path)
{
    // A hand-edited file that no longer parses would be replaced by the defaults
    // at the next save; keep what the user had, and say so: every setting is back
    // at its default, which the user would otherwise take for a fault of the program.
    auto copy = path;
    copy += ".bad";
    std::error_code failed;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, failed);
    std::string notice;
    if (failed) {
        append_app_log(fmt::format("[App] {} bị hỏng, không đọc được, và không giữ được bản sao ({}); dùng cài đặt mặc định.",
                                   shown_path(path), valid_utf8(failed.message())));
        notice = "Tệp cài đặt app_settings.json bị hỏng nên Fernwick dùng lại cài đặt mặc định.";
    } else {
        append_app_log(fmt::format("[App] {} bị hỏng, không đọc được; đã giữ bản sao {} trước khi dùng cài đặt mặc định.",
                                   shown_path(path), shown_path(copy)));
        notice = fmt::format("Tệp cài đặt app_settings.json bị hỏng nên Fernwick dùng lại cài đặt mặc định. "
                             "Bản cũ được giữ ở data/{}.",
                             shown_path(copy.filename()));
    }
    std::lock_guard guard(notice_lock);
    damage_notice = std::move(notice);
}

Json first_load()
{
    Json settings = default_settings();
    auto current = settings_file_path();
    struct stat info {};
    bool current_exists = ::stat(current.c_str(), &info) == 0;
    auto source = current_exists ? current : data_dir() / "app_electron.json";
    auto bytes = read_whole_file(source);
    if (!bytes) {
        if (current_exists)
            keep_unreadable_copy(current);
        return settings;
    }
    auto parsed = parse_settings_text(*bytes);
    if (!parsed) {
        if (current_exists)
            keep_unreadable_copy(current);
        return settings;
    }
    for (auto& [key, value] : parsed->items())
        settings[key] = value;
    return settings;
}

// Runs the first load when the slot is empty; the settings lock is held.
void ensure_loaded_locked()
{
    if (!settings_slot)
        settings_slot = first_load();
}

Json settings_snapshot()
{
    std::lock_guard guard(settings_lock);
    return settings_slot ? *settings_slot : Json::object();
}

void save_current_settings()
{
    std::lock_guard guard(file_write_lock);
    std::uint64_t covered;
    {
        // Counted before the copy: a change is in the settings before it is counted.
        std::lock_guard state_guard(save_state_lock);
        covered = changes_made;
    }
    if (!write_settings_file(settings_snapshot()))
        return;
    std::lock_guard state_guard(save_state_lock);
    changes_saved = std::max(changes_saved, covered);
}

asio::awaitable<void> run_debounced_settings_save()
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = settings_quiet_time;
    for (;;) {
        timer.expires_after(wait);
        co_await timer.async_wait(asio::use_awaitable);
        std::lock_guard guard(save_state_lock);
        auto now = Clock::now();
        if (!last_unsaved_change || now - *last_unsaved_change >= settings_quiet_time)
            break;
        auto latest = first_unsaved_change.value_or(now) + settings_latest_save;
        if (now >= latest)
            break;
        wait = std::min<std::chrono::milliseconds>(settings_quiet_time,
                                                   std::chrono::ceil<std::chrono::milliseconds>(latest - now));
    }
    {
        std::lock_guard guard(save_state_lock);
        last_unsaved_change.reset();
        first_unsaved_change.reset();
    }
    // The copy is taken on the blocking thread, just before the write; nothing
    // of the settings crosses the suspension.
    co_await run_blocking([] { save_current_settings(); });
}

}

Json default_settings()
{
    Json settings = Json::object();
    settings["theme"] = "system";
    settings["autoOpen"] = Json::object();
    settings["bounds"] = Json::object();
    settings["mainBounds"] = nullptr;
    settings["frame"] = "1080x1920";
    return settings;
}

std::optional<Json> parse_settings_text(std::string_view bytes)
{
    // A byte-order mark makes the file unreadable for this reader, as for the
    // program that wrote these files before.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
        return std::nullopt;
    Json parsed = Json::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

fs::path settings_file_path()
{
    return data_dir() / "app_settings.json";
}

std::string settings_file_text(const Json& settings)
{
    return settings.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool write_settings_file(const Json& snapshot)
{
    // The next change saves again; the log tells why this one did not land.
    auto written = write_file_atomic(settings_file_path(), settings_file_text(snapshot));
    if (!written)
        log_app_error(fmt::format("không lưu được {}: {}", settings_file_path().string(), written.error()));
    return written.has_value();
}

Json settings_load()
{
    std::lock_guard guard(settings_lock);
    ensure_loaded_locked();
    return *settings_slot;
}

Json settings_get(const std::string& key)
{
    Json settings = settings_load();
    if (settings.is_object()) {
        auto member = settings.find(key);
        if (member != settings.end())
            return *member;
    }
    return nullptr;
}

void settings_update(const std::function<void(Json&)>& change)
{
    std::lock_guard guard(settings_lock);
    ensure_loaded_locked();
    if (settings_slot->is_object())
        change(*settings_slot);
}

void mark_settings_dirty()
{
    bool was_pending;
    {
        std::lock_guard guard(save_state_lock);
        was_pending = last_unsaved_change.has_value();
        last_unsaved_change = Clock::now();
        if (!first_unsaved_change)
            first_unsaved_change = last_unsaved_change;
        ++changes_made;
    }
    if (!was_pending)
        spawn_task(run_debounced_settings_save(), "run_debounced_settings_save");
}

void settings_set_theme(const std::string& theme)
{
    settings_load();
    settings_update([&](Json& settings) { settings["theme"] = theme; });
    mark_settings_dirty();
}

void settings_disable_auto_open(std::uint32_t line)
{
    settings_load();
    settings_update([&](Json& settings) {
        auto& member = settings["autoOpen"];
        // A hand-edited file may hold anything here; the key is meant to be an object.
        if (!member.is_object())
            member = Json::object();
        member[fmt::format("{}", line)] = false;
    });
    mark_settings_dirty();
}

std::optional<std::string> settings_damage_notice()
{
    std::lock_guard guard(notice_lock);
    return damage_notice;
}

void flush_settings()
{
    {
        std::lock_guard guard(save_state_lock);
        last_unsaved_change.reset();
        first_unsaved_change.reset();
        if (changes_saved == changes_made)
            return;
    }
    // Waits for a debounced write under way, then writes what it may not have held.
    save_current_settings();
}

void forget_settings_for_tests()
{
    std::lock_guard guard(settings_lock);
    settings_slot.reset();
}
