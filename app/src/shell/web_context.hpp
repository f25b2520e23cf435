#pragma once
// The shared web context: the web-view data folder named after the identifier,
// the fw:// scheme that serves the embedded front-end, and the web extension
// that gives the front-end its bridge.
#include "shell/app.hpp"

#include <filesystem>

// The folder the bridge extension is loaded from: "webext" beside the program.
std::filesystem::path web_extension_dir();
inline constexpr const char* web_extension_file = "libfwbridge.so";

void make_web_context(App& app);
// A web view of the shared context whose page may use the bridge.
WebKitWebView* make_front_end_view(App& app);
