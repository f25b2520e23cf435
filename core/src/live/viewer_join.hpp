#pragma once
// A viewer shown on the line's pages (`live.viewer`), and greeted aloud when a welcome is due.
#include <string_view>

struct LineEngine;

// `kind` is "chat", "join" or "like".
void handle_viewer_join(LineEngine& engine, std::string_view nickname, std::string_view unique_id, std::string_view avatar,
    std::string_view text, std::string_view kind, bool simulated);

// A text the filter blocks: junk or offensive.
bool is_blocked_text(std::string_view text);
