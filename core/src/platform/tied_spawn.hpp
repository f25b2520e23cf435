#pragma once
// Starts a program that must not outlive the core: in its own process group, with
// the kernel's parent-death signal set to SIGKILL. That signal follows the thread
// that started the child, not the process, so every such child is started by one
// thread that lives as long as the core; a core killed outright then takes these
// children with it, which no handler of ours could do. The child shares the core's
// memory until its exec, so a start costs the same however much the core holds.
#include <expected>

#include <sys/types.h>

struct TiedSpawn {
    const char* program = nullptr; // absolute; no search path is consulted
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // Become the child's standard output and error; standard input is /dev/null.
    int output = -1;
    int errors = -1;
};

// The child's process id, or the errno of the failed start (also a failed exec).
// Blocks until the child has exec'd.
std::expected<pid_t, int> spawn_tied(const TiedSpawn& request);
