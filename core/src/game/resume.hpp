#pragma once
struct LineEngine;
// The job start-up posts to each bound line: resumes its last game.
void start_last_game(LineEngine& engine);
