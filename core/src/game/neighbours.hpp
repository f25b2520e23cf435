#pragma once
// What the life cycle tells its neighbours whose work is not built yet: the speech
// load limits (how many lines run a game), the live session's auto-simulation and
// its gift-only reading. Each does nothing until its subsystem fills it in.
struct LineEngine;

// The number of lines that run a game changed (speech scales its limits by it).
void game_count_changed();
// A game starts running: arm auto-simulation when `on`, clear it otherwise.
void game_auto_sim_changed(LineEngine& engine, bool on);
// Configuration values changed: gift-only reading may switch.
void game_config_changed(LineEngine& engine);
