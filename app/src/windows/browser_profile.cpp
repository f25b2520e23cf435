#include "windows/browser_profile.hpp"

#include "base/app_log.hpp"
#include "base/files.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

void mark_profile_ended_cleanly(const fs::path& profile)
{
    fs::path settings = profile / "Default" / "Preferences";
    auto text = read_whole_file(settings);
    if (!text)
        return;
    auto json = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!json.is_object())
        return;
    auto& state = json["profile"];
    if (!state.is_object())
        state = nlohmann::ordered_json::object();
    if (state.value("exit_type", "") == "Normal" && state.value("exited_cleanly", false))
        return;
    state["exit_type"] = "Normal";
    state["exited_cleanly"] = true;
    // Without the mark the browser offers to restore the last session in the game window.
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
