#pragma once
// The line state that every page of a line is sent: the params of live.state. Its
// members come from the snapshot tables of the subsystems (lines/line_tables.hpp).
#include "base/json.hpp"

struct LineEngine;

// Runs on the line thread only; a fresh object on every call, members in the order of their places.
Json build_state_snapshot(LineEngine& engine);
