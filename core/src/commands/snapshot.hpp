#pragma once
// The line state that every page of a line is sent: the params of live.state.
#include "base/json.hpp"

struct LineEngine;

// Runs on the line thread only; a fresh object on every call, keys in their fixed order.
Json build_state_snapshot(LineEngine& engine);
