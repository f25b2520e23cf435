#pragma once
#include <string>

// Opens `url` in the desktop's default browser; a failure is silently ignored.
void open_in_browser(const std::string& url);
