#pragma once
// The display of hidden game windows: an Xvfb of this program's own, reachable
// only with the random cookie in its private folder. Started at first need and
// kept for the life of the program.
#include "windows/browser_process.hpp"

#include <expected>
#include <string>

std::expected<XDisplayPlace, std::string> hidden_display();
// The user's display, as this program was started on it.
XDisplayPlace user_display();
// Ends the private display (end of the program).
void stop_hidden_display();
