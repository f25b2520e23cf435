#pragma once
struct LineEngine;
void stop_game(LineEngine& engine);
// Queues the line's core-state.json to the background writer.
void save_core_state(LineEngine& engine);
