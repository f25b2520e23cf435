#pragma once
struct LineEngine;
void stop_game(LineEngine& engine);
// Writes the line's pending core-state.json at once (on Stop).
void flush_core_state(LineEngine& engine);
