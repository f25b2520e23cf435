#pragma once
// Whole-file writes: directly through a temporary file and a rename, or handed
// to the background writer thread that keeps only the newest content per path.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Writes `content` as the whole new file. With `mode`, the file gets exactly those
// permissions (used for keys); otherwise the usual default.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::perms> mode = std::nullopt);

void queue_file_write(std::filesystem::path path, std::string content);

// Waits until everything queued so far is written, at most `limit`.
void flush_file_writer(std::chrono::milliseconds limit);

// Lets tests make the rename step fail; an empty function restores the real rename.
using RenameFunction = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
void set_rename_function_for_tests(RenameFunction rename);
