#pragma once
// The one window that shows the front-end, labelled "main".
#include "shell/app.hpp"

#include <string>
#include <vector>

void create_main_window(App& app);
void apply_window_theme(const std::string& theme);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
