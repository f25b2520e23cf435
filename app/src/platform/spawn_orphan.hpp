#pragma once
// Starts a program that must not be a child of this one: it runs in a session
// of its own, is reparented at once (a short-lived middle process starts it and
// ends), and keeps nothing of ours but the environment.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// argv[0] is the program's path. The system's error text when it cannot be started.
std::expected<void, std::string> spawn_orphan(const std::vector<std::string>& argv, const fs::path& folder);
