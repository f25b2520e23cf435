#pragma once
// Starts a helper program in its own process group (so it ends with its own
// children), by default killed by the kernel when we die, reaped here when it ends.
#include "platform/spawn_detached.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct ChildCommand {
    fs::path program;
    std::vector<std::string> args;
    fs::path folder;
    // The whole environment of the child.
    std::vector<std::string> environment;
    // Standard output and error into one pipe that the caller reads; otherwise
    // both are discarded. Standard input is inherited.
    bool capture_output = false;
    // Installers must finish even when the program is closed meanwhile.
    bool die_with_parent = true;
};

struct StartedChild {
    SpawnedChild child;
    // The reading end of the output pipe, or -1.
    int output = -1;
};

// The system's error text when the program cannot be started.
std::expected<StartedChild, std::string> spawn_child(const ChildCommand& command);
// SIGKILL to the child's whole process group.
void end_child_group(int pid);
