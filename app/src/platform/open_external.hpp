#pragma once
#include <string>

// Hands an http or https address to the desktop's default browser (xdg-open with
// the address as its one argument). Other schemes are refused.
bool open_in_system_browser(const std::string& address);
