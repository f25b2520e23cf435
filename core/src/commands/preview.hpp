#pragma once
// The line's preview window: its game page in a browser window of its own on the
// streamer's desktop, with the line's output choice in the address.
#include "base/json.hpp"
#include "base/reply_slot.hpp"
#include "lines/line.hpp"
#include "lines/line_tables.hpp"

#include <optional>
#include <string>
#include <vector>

struct LineEngine;

// Starts the task that closes the line's preview browser windows; the receiver
// closes when that task has ended, however it ended.
ReplyReceiver<Signal> spawn_close_preview(LineEngine& engine);

// Opens or reopens the line's preview window in a task, then sends the preview result
// ({ok: true}, or {ok: false, error}) through `reply` as a result; `reply` may be empty.
void open_preview_window(LineEngine& engine, RpcReply reply);

// The browser's argument list for the line's preview window.
std::vector<std::string> preview_browser_args(const LineEngine& engine);

// The number in preview.pid: trimmed decimal digits with an optional "+", 1 to 2^32-1.
std::optional<std::uint32_t> read_preview_pid_text(std::string_view text);

// The job start-up posts to each bound line: its last game again, and its preview window.
void job_resume_last_game(LineEngine& engine);
