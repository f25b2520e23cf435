#pragma once
// The rest of the Unicode steps the assistant needs beyond those of the speech
// texts: lower case, splitting at white space, and patterns with Unicode classes.
#include "speech/utf8_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

std::size_t code_point_count(std::string_view text);
std::string unicode_lower(std::string_view text);
// The pieces between runs of Unicode white space, empty ones dropped.
std::vector<std::string> split_unicode_space(std::string_view text);
std::vector<std::string> split_on(std::string_view text, char separator);

// A PCRE2 pattern with UTF and Unicode classes; a pattern that does not compile
// matches nothing.
class UnicodePattern {
public:
    explicit UnicodePattern(const char* pattern);
    ~UnicodePattern();
    UnicodePattern(const UnicodePattern&) = delete;
    UnicodePattern& operator=(const UnicodePattern&) = delete;
    bool matches(std::string_view text) const;
    std::string replace_all(std::string_view text, std::string_view replacement) const;

private:
    void* code_ = nullptr;
};
