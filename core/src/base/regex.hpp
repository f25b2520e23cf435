#pragma once
// PCRE2 patterns with Unicode semantics ("\s", "\d", "\b", "(?i)" by Unicode
// rules), compiled once and then shared read-only by every thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

class Regex {
public:
    // Compiles with UTF and UCP; "$" matches only at the very end. A pattern that
    // does not compile is a programming error and ends the program with its text.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Subjects must be valid UTF-8; anything else never matches.
    bool search(std::string_view subject) const;
    // Every non-overlapping match, leftmost first, replaced by `replacement` (taken literally).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    std::size_t count(std::string_view subject) const;
    // The text of capture group `group` in the first match; nothing without a match
    // or when that group took no part in it.
    std::optional<std::string> first_group(std::string_view subject, int group = 1) const;

private:
    // Calls `on_match(start, end)` for each match in order.
    template<class OnMatch>
    void each_match(std::string_view subject, OnMatch on_match) const;

    pcre2_real_code_8* code_ = nullptr;
};
