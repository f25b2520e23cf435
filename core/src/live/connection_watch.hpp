#pragma once
// The line tick's checks of the live connection.
struct LineEngine;

// Every second: a capture whose desktop program fell silent, a capture that has not
// entered the room in time, and the automatic attempt when it is due.
void run_connection_checks(LineEngine& engine);
// At the longer interval: the watchdog of a silent connection, then the status line.
void run_watchdog_and_status(LineEngine& engine);
