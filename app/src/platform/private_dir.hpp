#pragma once
// Folders only this user can enter: the single-instance lock and socket, and the
// test control socket, live in one of them.
#include <expected>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// Makes `folder` (mode 0700) or accepts it when it is ours, a real folder and
// closed to others; anything else is refused.
std::expected<fs::path, std::string> ensure_private_dir(const fs::path& folder);
// $XDG_RUNTIME_DIR/vn.fernwick.desk, or a private per-user folder under /tmp.
std::expected<fs::path, std::string> instance_dir();
