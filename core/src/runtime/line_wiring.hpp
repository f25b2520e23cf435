#pragma once
// The wiring every line of the core is made with.
#include "script/line_wiring.hpp"

#include <memory>
#include <string>

// Every subsystem's methods, host functions, snapshot members, tick steps and hooks.
LineWiring build_line_wiring();

// build_line_wiring's result, built once on first use and shared by every line.
const std::shared_ptr<const LineWiring>& core_line_wiring();

// One line per method, host function, snapshot member and tick step, in the order a
// line has them: the text of line_wiring.txt beside this file, which a test keeps true.
std::string describe_line_wiring(const LineWiring& wiring);
