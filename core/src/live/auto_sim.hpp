#pragma once
// Simulated viewers that fill a quiet room, and the game's simulation steps, at a
// pace that drops as real viewers become active.
struct LineEngine;

// Stores `autoSim` (in memory) and restarts or clears the two simulation deadlines.
void set_auto_sim(LineEngine& engine, bool enabled);
// Clears both deadlines: the game closed or is only prepared.
void clear_auto_sim(LineEngine& engine);

// The tick's two simulation steps, each when its deadline is due.
void run_auto_sim(LineEngine& engine);
