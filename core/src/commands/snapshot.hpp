#pragma once
// The line state that every page of a line is sent: the params of live.state. Its
// members come from the line's wiring (script/line_wiring.hpp).
#include "base/json.hpp"

#include <string>

struct LineEngine;

// Runs on the line thread only; a fresh object on every call, members phase by phase.
Json build_state_snapshot(LineEngine& engine);

// The compact text of a fresh build_state_snapshot, byte for byte. The newest events
// change by one entry per event, so the text of each entry is kept from the last
// snapshot on this thread while the entry is unchanged, instead of copying and
// writing all of them again.
std::string state_snapshot_text(LineEngine& engine);
