#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The first `count` characters (code points) of a UTF-8 text; never cuts inside a sequence.
// An invalid byte counts as one character.
std::string first_characters(std::string_view text, std::size_t count);
