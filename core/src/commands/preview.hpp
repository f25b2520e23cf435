#pragma once
#include "base/reply_slot.hpp"
#include "lines/line.hpp"

struct LineEngine;

// Starts the task that closes the line's preview browser windows; the receiver
// closes when that task has ended, however it ended.
ReplyReceiver<Signal> spawn_close_preview(LineEngine& engine);

// Opens or reopens the line's preview window, then posts `follow_up` to the line
// (opened or not).
void open_preview_window(LineEngine& engine, LineJob follow_up);
