#pragma once
// Version texts: one to four runs of ASCII digits joined by single dots.
#include <string_view>

// Nothing before or after, no line end, digits 0-9 only.
bool is_version_text(std::string_view text);
// Part by part, a missing part as 0; a part that is not a number or does not
// fit in a signed 64-bit integer counts as 0 too.
bool is_newer_version(std::string_view latest, std::string_view current);
