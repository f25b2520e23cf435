#pragma once
struct LineEngine;
// Resumes the line's last game at start-up; true when it runs again.
bool start_last_game(LineEngine& engine);
