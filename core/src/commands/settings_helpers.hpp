#pragma once
// Checks of the settings the pages send.
#include "base/json.hpp"

#include <string>
#include <string_view>

// "speaker", "source", "cable", or "dev:<name>" cut to 200 characters; "speaker" for anything else.
std::string normalize_output(const Json& value);

// True for any character but ASCII letters, digits, "_", "." and "-".
bool key_has_bad_char(std::string_view key);
