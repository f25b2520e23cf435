#pragma once
// The desktop browser: links opened in the user's default browser, and the preview
// windows of the lines, each a Chromium-family browser in app mode with a profile
// folder of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Opens `url` in the desktop's default browser; a failure is silently ignored.
void open_in_browser(const std::string& url);

// The profile folder of a line's preview browser, in the user's own state folder
// ($XDG_STATE_HOME/fernwick, else ~/.local/state/fernwick): "FernwickPreview" for
// line 1 and "FernwickPreview-N" for line N.
std::filesystem::path preview_profile_folder(std::uint32_t line_id);
// Makes the profile folder and its parent, readable by the user alone.
bool prepare_preview_profile(const std::filesystem::path& profile);

// The browser for preview windows: FW_PREVIEW_BROWSER when it names an executable,
// else the first of chromium, chromium-browser, google-chrome, microsoft-edge on PATH.
std::optional<std::filesystem::path> find_preview_browser();

// A started browser, in a process group of its own. It runs on when the handle goes;
// the handle only tells whether it has ended and can end it while it has not.
class BrowserProcess {
public:
    struct State;
    explicit BrowserProcess(std::shared_ptr<State> state);
    ~BrowserProcess();

    int pid() const;
    // The exit code once it has ended (minus the signal number); nothing while it runs.
    std::optional<int> exit_code() const;
    // Ends the browser's process group unless the browser has already ended.
    void end();
    // Blocks until the browser has ended or `bound` has passed; its exit code when it ended.
    std::optional<int> wait_for_exit(std::chrono::milliseconds bound) const;

private:
    std::shared_ptr<State> state_;
};

// Starts the browser with standard streams on /dev/null; the system's error text when it cannot.
std::expected<std::shared_ptr<BrowserProcess>, std::string> start_browser(const std::filesystem::path& program,
    const std::vector<std::string>& arguments);

// Processes that were told to end, each held by a process descriptor, so that a wait
// for them sees their own end even when their ids are reused meanwhile.
class EndingProcesses {
public:
    EndingProcesses() = default;
    EndingProcesses(EndingProcesses&& other) noexcept;
    EndingProcesses& operator=(EndingProcesses&& other) noexcept;
    ~EndingProcesses();
    void add(int descriptor);
    void take(EndingProcesses&& others);
    // Blocks until every one of them has ended or `bound` has passed.
    void wait(std::chrono::milliseconds bound) const;

private:
    std::vector<int> descriptors_;
};

// Ends every process of this user whose arguments hold exactly
// "--user-data-dir=<profile>", so one line never touches another line's browser.
EndingProcesses close_browsers_of_profile(const std::filesystem::path& profile);
// Ends process `pid` only when it is one of this user's browsers of `profile`.
EndingProcesses end_browser_if_of_profile(int pid, const std::filesystem::path& profile);
// Whether process `pid` belongs to this user and carries the profile argument.
bool is_browser_of_profile(int pid, const std::filesystem::path& profile);
