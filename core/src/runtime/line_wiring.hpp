#pragma once
// The wiring every line of the core is made with.
#include "script/line_wiring.hpp"

#include <memory>

// Every subsystem's methods, host functions, snapshot members, tick steps and hooks.
LineWiring build_line_wiring();

// build_line_wiring's result, built once on first use and shared by every line.
const std::shared_ptr<const LineWiring>& core_line_wiring();
