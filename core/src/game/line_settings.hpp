#pragma once
// Two helpers of the line's settings (core.json) that the life cycle and the live
// session share.
#include <string_view>

struct LineEngine;

// Truthiness of the key in the line settings; a missing key is off.
bool is_core_setting_on(const LineEngine& engine, std::string_view key);
// Queues core.json (two-space indent) unless it equals what was last written and the file is there.
void save_core_json(LineEngine& engine);
