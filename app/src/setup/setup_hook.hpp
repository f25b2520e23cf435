#pragma once
// Turns the built application into the running program, once, on the main
// thread when the event loop is ready: servers first, then the main window,
// then the core supervision.
#include "shell/app.hpp"

#include <string>
#include <vector>

void run_background_servers(App& app, std::vector<std::string> start_args);
