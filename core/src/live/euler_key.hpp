#pragma once
// The two choices shared by every line of the installation: the TikTok capture mode
// (tt_mode.txt in the data folder) and the user's Euler Stream key. Both files are
// looked at on every call, so a change shows at the next decision without a restart;
// one that has not changed since it was read is not read again.
// The key is a secret: it is never logged, and only hasEulerKey leaves the core.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// "euler_first", "webview_only" or "auto" (also for a missing or unreadable file).
std::string read_tt_mode();
bool is_tt_mode(std::string_view mode);
std::filesystem::path tt_mode_path();
// The core has written tt_mode.txt: the next recent_tt_mode reads it.
void tt_mode_written();

// The per-user place of euler_key.txt: $XDG_CONFIG_HOME/fernwick, else
// $HOME/.config/fernwick; nothing when neither is set.
std::optional<std::filesystem::path> euler_key_path();
// The key in force and what decided it: the first key file that exists (installation
// folder, per-user folder, secondary folder), else EULER_API_KEY. A file that is not the
// user's own, or that others may write, could carry somebody else's key: it is passed
// over as if it were not there, and said so once in the log.
struct EulerKeySource {
    std::string key;                          // "" when there is none
    std::optional<std::filesystem::path> file; // the deciding file; nothing when the environment decided
};
EulerKeySource find_euler_key();
std::string read_euler_key();
// Writes the key (mode 0600) to the installation folder, else to the per-user place;
// the error joins both reasons with " | ". A key that is written but is not the one in
// force afterwards (another file is read first) is a failure too.
std::expected<void, std::string> save_euler_key(const std::string& key);
// Removes the key file of the installation folder and of the per-user place; the
// secondary folder's stays. Failures are ignored.
void remove_euler_key_files();

// The mode, and whether there is a key, as a read of the files no older than `fresh_for`
// found them (read now when there is none so young). For the snapshot that rides on
// every live event: a flood of comments would otherwise look at every key file for each
// one, and a change made by hand may show a moment later there. Every full read above,
// on any thread, renews these; a key the core writes or removes is looked for anew.
std::string recent_tt_mode(std::chrono::milliseconds fresh_for);
bool recent_has_euler_key(std::chrono::milliseconds fresh_for);
