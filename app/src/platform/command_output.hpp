#pragma once
// Runs a command-line tool from an argument vector (found on PATH, never
// through a shell) and gathers what it prints. Blocking: run it on the pool.
#include <chrono>
#include <string>
#include <vector>

struct CommandOutcome {
    bool started = false;
    // The system's text when the start failed.
    std::string start_error;
    // False when the time limit ran out first; the tool is then left running
    // and reaped whenever it ends.
    bool finished = false;
    // The exit code, or 128 plus the signal that ended it.
    int exit_code = 0;
    // Each kept up to `output_limit` bytes.
    std::string output;
    std::string errors;
};

inline constexpr std::size_t command_output_limit = 64 * 1024;

CommandOutcome run_command_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
