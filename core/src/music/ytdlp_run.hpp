#pragma once
// What every yt-dlp run of a store shares: the leading arguments, the
// environment, and the one rule that turns a failed run into a text.
#include "music/store.hpp"
#include "platform/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The program with "--no-warnings --no-color --encoding utf-8" ahead of `arguments`,
// TEMP, TMP and TMPDIR set to the tool folder's tmp (made when missing).
ChildLaunch ytdlp_launch(const MusicStore& store, const std::filesystem::path& program, std::vector<std::string> arguments);

// The failure text of a run that ended with `code`: the last line naming ERROR
// (else the last non-blank line) without its "ERROR:" marks, trimmed, at most 300
// characters; "mã {code}" when the error output has no such line.
std::string ytdlp_failure_text(std::string_view errors, int code);

// Rounded half away from zero, saturated to the 64-bit range; 0 for not-a-number.
std::int64_t rounded_whole(double value);

// A decimal number as yt-dlp prints it; nothing when the text is no number.
std::optional<double> parse_decimal(std::string_view text);
