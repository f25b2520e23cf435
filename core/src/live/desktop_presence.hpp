#pragma once
// When the desktop program last spoke to any line about its capture views: one
// time stamp for the whole process.
#include <cstdint>

// The desktop program called one of its capture methods just now.
void mark_desktop_seen();
// It called one less than the presence time ago.
bool desktop_present();
