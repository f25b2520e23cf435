#pragma once
// The one window that shows the front-end, labelled "main".
#include "shell/app.hpp"

#include "base/runtime.hpp"

#include <functional>
#include <string>
#include <vector>

// What a close request of the main window starts (the close dialog), set before
// the window is made; without one the request ends the program.
using CloseRequestTask = std::function<asio::awaitable<void>(App&)>;
void set_close_request_task(CloseRequestTask task);

void create_main_window(App& app);
void apply_window_theme(const std::string& theme);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
