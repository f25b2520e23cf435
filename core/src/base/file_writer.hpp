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
#include <system_error>

// Writes `content` as the whole new file. With `mode`, the file gets exactly those
// permissions (used for keys); otherwise the usual default. The content reaches the
// disk before it replaces the target, and every call uses a temporary file of its
// own, so two writers of one path never mix their bytes.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::perms> mode = std::nullopt);

// write_file_atomic whose failure is also logged once, with the file's name, for
// callers whose outcome would otherwise reach nobody.
std::expected<void, std::string> write_file_logged(const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::perms> mode = std::nullopt);

void queue_file_write(std::filesystem::path path, std::string content);

// Starts the writer's thread, which the core does when it starts; otherwise the first
// write or flush starts it. Throws std::system_error when the system gives no thread.
void start_file_writer();

// Writes `content` through the background writer and waits for the outcome. It is
// written after every queued write of the same path, so none of them can land on
// top of it later, as one written beside the writer could be.
std::expected<void, std::string> write_file_in_turn(std::filesystem::path path, std::string content);

// Waits until everything queued so far is written, at most `limit`. False (and a
// warning in the log) when the limit ran out first.
bool flush_file_writer(std::chrono::milliseconds limit);

// Lets tests make the rename step fail or wait; an empty function restores the real rename.
// May be swapped while the writer thread runs. Production never calls it, and its writes
// then take no lock for the step.
using RenameFunction = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
void set_rename_function_for_tests(RenameFunction rename);
