#pragma once
// The line state that every page of a line is sent: the params of live.state. Its
// members come from the line's wiring (script/line_wiring.hpp).
#include "base/json.hpp"

struct LineEngine;

// Runs on the line thread only; a fresh object on every call, members phase by phase.
Json build_state_snapshot(LineEngine& engine);
