#pragma once
// What the line's web server asks of the line thread for its read-only endpoints.
#include "base/json.hpp"

struct LineEngine;

// The state snapshot, for /api/state.
Json job_state_snapshot(LineEngine& engine);
// The shared music store's status, or {"shared": false} when the line plays none.
Json job_music_status(LineEngine& engine);
