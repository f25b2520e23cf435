#pragma once
// The line's debug report: what the control panel shows to explain the line's TikTok
// connection and speech. Answers /api/debug and is part of core.getState.
#include "base/json.hpp"

struct LineEngine;

// Runs on the line thread; only reads.
Json build_debug_info(LineEngine& engine);
