#pragma once
// One browser process of a game window: started with an argument vector on a
// given X display, spoken to over its DevTools pipe, watched through a pidfd so
// its end is known at once, and reaped here.
#include "windows/devtools_pipe.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct XDisplayPlace {
    std::string display;
    fs::path xauthority;
    // The MIT cookie of a display of our own, as bytes; empty for the user's display.
    std::string cookie;
};

struct BrowserLaunch {
    fs::path program;
    std::vector<std::string> args;
    XDisplayPlace place;
};

struct BrowserProcess {
    int pid = 0;
    // Names this very process even after its id has gone to another; -1 without one.
    int pidfd = -1;
    std::unique_ptr<DevToolsPipe> pipe;
    std::atomic<bool> ended { false };
    BrowserProcess() = default;
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;
    ~BrowserProcess();
};

// The browser of this system ("chromium" on PATH, or FW_CHROMIUM).
fs::path browser_program();
// `on_exit` runs once on a runtime worker after the process has ended and been
// reaped, and before `ended` is set.
std::expected<std::shared_ptr<BrowserProcess>, std::string> start_browser(const BrowserLaunch& launch,
                                                                          std::function<void()> on_exit);
// Ends the browser and everything it started; the exit watcher reaps it.
void end_browser(BrowserProcess& browser);
