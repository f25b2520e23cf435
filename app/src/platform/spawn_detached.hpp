#pragma once
// Starts a program that is to outlive this one: its own session, stdio on
// /dev/null, no descriptor of ours, default signal handling. It stays our child
// while we run, so it is reaped here when it ends.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

struct ChildExit {
    std::atomic<bool> ended { false };
    // The exit code, or 128 plus the signal that ended it.
    std::atomic<int> code { 0 };
};

struct SpawnedChild {
    int pid = 0;
    std::shared_ptr<const ChildExit> exit;
};

// Reaps `pid` when it ends and records how it ended in `exit`.
void reap_when_ended(int pid, std::shared_ptr<ChildExit> exit);
// This process's environment with each `set` variable replaced or added.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set);
// The system's error text when the start fails.
std::expected<SpawnedChild, std::string> spawn_detached(const fs::path& program, const fs::path& folder,
                                                        const std::vector<std::string>& environment);
