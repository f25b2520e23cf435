#pragma once
struct LineEngine;
// Starts the task that closes the line's preview browser windows; does not wait.
void spawn_close_preview(LineEngine& engine);
