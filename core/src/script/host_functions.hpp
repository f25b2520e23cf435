#pragma once
// The host functions on __fw, in the order of the table they are registered from.
#include "script/jsrt/jsrt.hpp"

#include <memory>
#include <vector>

struct LineEngine;

std::vector<jsrt::HostRow> host_function_rows(const std::shared_ptr<LineEngine>& engine);

// A line's own log text: "[Line N] " in front for every line but line 1.
void line_log(const LineEngine& engine, std::string_view level, std::string_view text);
