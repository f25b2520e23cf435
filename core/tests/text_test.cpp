#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

// The check runs eight ASCII bytes at a time, so each fault is placed in and after such runs.
TEST(Utf8Check, FindsEveryFaultWhereverItSits)
{
    const std::string run(13, 'a');
    const Utf8Case cases[] = {
        { "empty", "", true },
        { "ascii only", run + run, true },
        { "two-byte sequence after a run", run + "\xC3\xA1" + run, true },
        { "four-byte sequence across a word edge", std::string(7, 'a') + "\xF0\x9F\x8C\xB8" + run, true },
        { "lone continuation after a run", run + "\x80" + run, false },
        { "lone continuation at the end", run + run + "\x80", false },
        { "cut sequence at the end", run + "\xE1\xBB", false },
        { "overlong form inside a word", "aaa\xC0\xAF" "aaaaaaaa", false },
        { "surrogate after eight bytes", std::string(8, 'a') + "\xED\xA0\x80", false },
        { "byte FF in the first word", "a\xFF" + run, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

} // namespace
