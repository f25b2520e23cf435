#pragma once
// Unicode text as the assistant handles viewers' words: code points, Unicode
// white space and lower case, and patterns compiled once with Unicode classes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

std::vector<char32_t> code_points(std::string_view text);
std::string utf8_of(const std::vector<char32_t>& points);
std::size_t code_point_count(std::string_view text);
// The first `count` code points (all of them when there are fewer).
std::string first_code_points(std::string_view text, std::size_t count);
std::string unicode_lower(std::string_view text);
bool is_unicode_space(char32_t point);
std::string trim_unicode_space(std::string_view text);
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
