#pragma once
// What the life cycle tells its neighbours: the speech load limits (how many lines run
// a game), the live session's auto-simulation and its gift-only reading. The live
// session sits above the game, so it is reached through the line hooks.
struct LineEngine;

// The number of lines that run a game changed (speech scales its limits by it).
void game_count_changed(LineEngine& engine);
// A game starts running: `autoSim` in memory, and the simulation timers armed when on.
void set_line_auto_sim(LineEngine& engine, bool on);
// The game closes or is only prepared: no simulation runs.
void clear_line_auto_sim(LineEngine& engine);
// Configuration values changed: gift-only reading may switch.
void game_config_changed(LineEngine& engine);
