#pragma once
// The display of hidden game windows: an Xvfb of this program's own, reachable
// only with the random cookie in its private folder. Started at first need and
// kept for the life of the program: it ends with the program's other helpers,
// and the kernel ends it when the program dies.
#include "windows/browser_process.hpp"

#include <expected>
#include <string>

std::expected<XDisplayPlace, std::string> hidden_display();
// The user's display, as this program was started on it.
XDisplayPlace user_display();
