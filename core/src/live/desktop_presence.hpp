#pragma once
// Whether the desktop program is there: it called one of its capture methods on any
// line less than the line's presence time ago (lines/desktop_seen.hpp keeps the time).
struct LineEngine;

bool desktop_present(const LineEngine& engine);
