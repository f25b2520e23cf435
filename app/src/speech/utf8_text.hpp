#pragma once
// The few Unicode steps the speech texts need: code points, White_Space, trims.
#include <string>
#include <string_view>

// Invalid bytes count as one code point of their own value.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view points);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
std::string trim_unicode(std::string_view text);
// At most `count` code points from the start.
std::string first_characters(std::string_view text, std::size_t count);
