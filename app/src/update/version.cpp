/*
 * Checks and compares dotted version texts; the check is strict, while the comparison takes any
 * text and never fails, so a caller that needs a real version asks is_version_text first.
 */
#include "update/version.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace {

std::vector<std::int64_t> version_parts(std::string_view text)
{
    std::vector<std::int64_t> parts;
    for (;;) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at a stray character without an error, so the end is compared too:
        // "12a" counts as 0, not 12.
        if (part.empty() || error != std::errc() || end != part.data() + part.size())
            value = 0;
        parts.push_back(value);
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

}

bool is_version_text(std::string_view text)
{
    int runs = 0;
    for (;;) {
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits == 0 || ++runs > 4)
            return false;
        text.remove_prefix(digits);
        if (text.empty())
            return true;
        if (text.front() != '.')
            return false;
        // The next round needs a digit after this dot, so "1.2." and "1..2" fail.
        text.remove_prefix(1);
    }
}

bool is_newer_version(std::string_view latest, std::string_view current)
{
    auto a = version_parts(latest);
    auto b = version_parts(current);
    std::size_t length = std::max(a.size(), b.size());
    // Parts compare as numbers: 2.10 is newer than 2.9, and 2.4.0 is not newer than 2.4.
    for (std::size_t i = 0; i < length; ++i) {
        std::int64_t left = i < a.size() ? a[i] : 0;
        std::int64_t right = i < b.size() ? b[i] : 0;
        if (left != right)
            return left > right;
    }
    return false;
}
