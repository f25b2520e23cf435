#include "windows/browser_profile.hpp"

#include "base/app_log.hpp"
#include "base/files.hpp"
#include "platform/private_dir.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

struct ProfileSetting {
    std::vector<std::string> path;
    Json value;
};

// Each of these is something the browser would otherwise draw over the page,
// and so into the stream.
const std::vector<ProfileSetting>& profile_settings()
{
    static const std::vector<ProfileSetting> settings {
        { { "profile", "exit_type" }, "Normal" },
        { { "profile", "exited_cleanly" }, true },
        // No switch of this browser turns its translate offer off; this setting does.
        { { "translate", "enabled" }, false },
        { { "credentials_enable_service" }, false },
        { { "profile", "password_manager_enabled" }, false },
        { { "autofill", "profile_enabled" }, false },
        { { "autofill", "credit_card_enabled" }, false },
        // 2: blocked, so a page asking for notifications gets no prompt.
        { { "profile", "default_content_setting_values", "notifications" }, 2 },
    };
    return settings;
}

// Sets the value under its path, turning whatever else stands on the way into objects.
// True when something changed.
bool apply(Json& json, const ProfileSetting& setting)
{
    Json* at = &json;
    for (const auto& key : setting.path) {
        if (!at->is_object())
            *at = Json::object();
        at = &(*at)[key];
    }
    if (*at == setting.value)
        return false;
    *at = setting.value;
    return true;
}

}

void settle_profile_settings(const fs::path& profile)
{
    auto folder = ensure_private_dir(profile / "Default");
    if (!folder) {
        log_app_error(fmt::format("Không tạo được {}: {}", valid_utf8((profile / "Default").string()), folder.error()));
        return;
    }
    fs::path settings = *folder / "Preferences";
    // A profile without settings yet gets these alone; one the browser could not
    // read would be thrown away by the browser itself.
    auto json = Json::object();
    if (auto text = read_whole_file(settings)) {
        auto read = Json::parse(*text, nullptr, false);
        if (read.is_object())
            json = std::move(read);
    }
    bool changed = false;
    for (const auto& setting : profile_settings())
        changed = apply(json, setting) || changed;
    if (!changed)
        return;
    if (auto written = write_file_atomic(settings, json.dump()); !written)
        log_app_error(fmt::format("Không ghi được {}: {}", valid_utf8(settings.string()), written.error()));
}

std::optional<int> profile_holder(const fs::path& profile)
{
    // The browser's lock is a link to "{host}-{pid}".
    std::error_code error;
    std::string target = fs::read_symlink(profile / "SingletonLock", error).string();
    auto dash = target.rfind('-');
    if (error || dash == std::string::npos)
        return std::nullopt;
    int pid = 0;
    auto [end, parsed] = std::from_chars(target.data() + dash + 1, target.data() + target.size(), pid);
    if (parsed != std::errc {} || end != target.data() + target.size() || pid <= 1)
        return std::nullopt;
    fs::path process = fs::path("/proc") / std::to_string(pid);
    struct stat facts {};
    if (::stat(process.c_str(), &facts) != 0 || facts.st_uid != ::geteuid())
        return std::nullopt;
    // A stale lock may name a process id that now belongs to something else.
    auto command = read_whole_file(process / "cmdline");
    if (!command)
        return std::nullopt;
    std::string wanted = "--user-data-dir=" + profile.string();
    wanted.push_back('\0');
    if (command->find(wanted) == std::string::npos)
        return std::nullopt;
    return pid;
}
