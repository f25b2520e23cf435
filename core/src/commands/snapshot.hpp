#pragma once
// The line state that every page of a line is sent: the params of live.state. Its
// members come from the line's wiring (script/line_wiring.hpp).
#include "base/json.hpp"

#include <string>

struct LineEngine;

// Runs on the line thread only; a fresh object on every call, members phase by phase.
Json build_state_snapshot(LineEngine& engine);

// The compact text of a fresh build_state_snapshot, byte for byte, added to the end of
// `out`. The newest events are written from the texts kept with them.
void append_state_snapshot_text(std::string& out, LineEngine& engine);
