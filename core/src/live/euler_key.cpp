#include "live/euler_key.hpp"

#include "base/file_reader.hpp"
#include "base/file_writer.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "lines/line_jobs.hpp"
#include "lines/line_tables.hpp"
#include "live/connection.hpp"
#include "live/session.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr auto key_file_name = "euler_key.txt";
constexpr auto key_mode = fs::perms::owner_read | fs::perms::owner_write;

bool path_exists(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

fs::path tt_mode_path()
{
    return core_paths().data / "tt_mode.txt";
}

bool is_tt_mode(std::string_view mode)
{
    return mode == "auto" || mode == "euler_first" || mode == "webview_only";
}

std::string read_tt_mode()
{
    auto text = read_whole_file(tt_mode_path()).value_or("");
    auto mode = trim_unicode_space(text);
    if (mode == "euler_first" || mode == "webview_only")
        return std::string(mode);
    return "auto";
}

std::optional<fs::path> euler_key_path()
{
    if (auto config = text_setting("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute())
        return fs::path(*config) / "fernwick" / key_file_name;
    if (auto home = text_setting("HOME"); home && fs::path(*home).is_absolute())
        return fs::path(*home) / ".config" / "fernwick" / key_file_name;
    return std::nullopt;
}

std::string read_euler_key()
{
    std::vector<fs::path> places { core_paths().base / key_file_name };
    if (auto own = euler_key_path())
        places.push_back(*own);
    places.push_back(core_paths().companion / key_file_name);
    for (auto const& place : places) {
        if (!path_exists(place))
            continue;
        // Only the first file that exists counts: a blank one hides the later ones.
        if (auto text = read_whole_file(place)) {
            auto key = trim_unicode_space(*text);
            if (!key.empty())
                return std::string(key);
        }
        break;
    }
    auto from_environment = text_setting("EULER_API_KEY").value_or("");
    return std::string(trim_unicode_space(from_environment));
}

std::expected<void, std::string> save_euler_key(const std::string& key)
{
    auto base_place = core_paths().base / key_file_name;
    auto first = write_file_atomic(base_place, key, key_mode);
    if (first)
        return {};
    if (path_exists(base_place)) {
        // A file the user made read-only is still replaced: only its owner's write bit is added.
        std::error_code ec;
        fs::permissions(base_place, fs::perms::owner_write, fs::perm_options::add, ec);
        if (write_file_atomic(base_place, key, key_mode))
            return {};
    }
    auto own = euler_key_path();
    if (!own)
        return std::unexpected(first.error());
    std::error_code ec;
    fs::create_directories(own->parent_path(), ec);
    fs::permissions(own->parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    auto second = write_file_atomic(*own, key, key_mode);
    if (second)
        return {};
    return std::unexpected(first.error() + " | " + second.error());
}

void remove_euler_key_files()
{
    std::error_code ec;
    fs::remove(core_paths().base / key_file_name, ec);
    if (auto own = euler_key_path())
        fs::remove(*own, ec);
}

void post_euler_key_to_line(const CommandSender& commands, std::string key)
{
    (void)post_line_job(commands, [key = std::move(key)](LineEngine& engine) { job_apply_euler_key(engine, key); });
}

void job_apply_euler_key(LineEngine& engine, const std::string& key)
{
    auto& session = live_session(engine);
    // Only a capture that waits for a TikTok login moves to the new key, and only in "auto".
    bool switches = session.direct && !tiktok_flag(session, "connected")
        && json_to_text(tiktok_member(session, "assist")) == "need_verify" && read_tt_mode() == "auto";
    if (switches)
        switch_to_euler_backup(engine, key, "");
    else
        broadcast_live_state(engine);
}

namespace {

const SnapshotMemberTable shared_choice_members {
    { 5, "hasEulerKey", [](LineEngine&) { return Json(!read_euler_key().empty()); } },
    { 6, "ttMode", [](LineEngine&) { return Json(read_tt_mode()); } },
};

} // namespace
