#pragma once
// The desktop settings: one JSON object for the whole process, mirrored to
// app_settings.json 400–800 ms after the last change, and while changes keep
// coming at most 5 s after the first one that is not on disk.
//
// A writer (1) calls settings_load, (2) changes its key inside settings_update,
// (3) leaves it, (4) calls mark_settings_dirty. No writer holds the settings lock
// while it calls anything else.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

using Json = nlohmann::ordered_json;

Json settings_load();
// The member under one top-level key, or null.
Json settings_get(const std::string& key);
// Runs `change` on the stored object under the settings lock.
void settings_update(const std::function<void(Json&)>& change);
void mark_settings_dirty();
void settings_set_theme(const std::string& theme);
void settings_disable_auto_open(std::uint32_t line);

std::filesystem::path settings_file_path();
// The file form: two-space indent, no final newline, numbers as stored.
std::string settings_file_text(const Json& settings);
// The object a first load builds from a file's bytes (nothing when they give the defaults).
std::optional<Json> parse_settings_text(std::string_view bytes);
Json default_settings();
// False when the write failed (logged).
bool write_settings_file(const Json& snapshot);

// When this start found app_settings.json unreadable: what the page tells the user
// (the defaults are in use, where the old file was kept).
std::optional<std::string> settings_damage_notice();

// Writes a pending change at once; for the end of the process, so no change is lost.
void flush_settings();

// Tests: forgets the loaded settings, so that the next use loads the file of the root
// then in force.
void forget_settings_for_tests();

// The quiet time the debounced save waits for before it writes.
inline constexpr std::chrono::milliseconds settings_quiet_time { 400 };
// How long after its first unsaved change the debounced save writes, pause or not.
inline constexpr std::chrono::milliseconds settings_latest_save { 5000 };
