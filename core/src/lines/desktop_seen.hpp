#pragma once
// When the desktop program's capture side last called the core: the live session
// counts the program as present while this is recent.
#include <atomic>
#include <cstdint>

// Milliseconds since 1970 of the last capture call; 0 before the first.
std::atomic<std::int64_t>& desktop_seen_ms();
void note_desktop_seen();
