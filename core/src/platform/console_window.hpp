#pragma once
// Started by hand, the core shows its output in a console window of its own, and closing
// that window ends the core; started by the desktop program, its output goes into pipes
// and no such window exists to be closed.

// True when the core's output reaches a console a person sees: here, a terminal.
bool console_window_shown();
