#pragma once
// Whether a comment of the room is junk, offensive, ordinary chat or a turn the
// game claims, and whether that viewer may have a turn now.
#include <string_view>

struct LineEngine;

// True only when the game's pending turn ran and reported success.
bool handle_comment(LineEngine& engine, std::string_view text, std::string_view nickname, std::string_view unique_id,
    std::string_view avatar);
