#pragma once
// What other threads may read about a line without waiting for its thread.
#include "base/json.hpp"

struct LineEngine;

// One entry of lines.list, built on the line thread.
Json line_summary_json(LineEngine& engine);

// Copies the summary, the capture status, the channel and the two flags into LineShared.
void publish_line_status(LineEngine& engine);
