#pragma once
// Who started whom, read from /proc: the sound of a window is whatever its
// browser's descendants play.
#include <optional>
#include <string_view>

// The parent id in a /proc/PID/stat text.
std::optional<int> parse_parent_pid(std::string_view stat);
std::optional<int> parent_process(int pid);
// Whether `ancestor` is `pid` itself or above it.
bool descends_from(int pid, int ancestor);
