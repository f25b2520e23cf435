#pragma once
// Whether the desktop program is there: it called one of its capture methods on any
// line less than the presence time ago (lines/desktop_seen.hpp keeps the time).
bool desktop_present();
