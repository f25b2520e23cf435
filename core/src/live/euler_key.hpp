#pragma once
// The Euler key reaching a running line.
#include "lines/line.hpp"

#include <string>

// Posts job_apply_euler_key with the key to the line.
void post_euler_key_to_line(const CommandSender& commands, std::string key);

void job_apply_euler_key(LineEngine& engine, const std::string& key);
