#include "base/text.hpp"
#include "base/utf8.hpp"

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
        { "Vietnamese", "Nguy\xE1\xBB\x85n Th\xE1\xBB\x8B Minh Th\xC6\xB0 \xF0\x9F\x8C\xB8", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;

    // Every lead byte and second byte, with third and fourth bytes at the edges of the
    // ranges, judged as decoding them one code point at a time judges them.
    auto decodes = [](std::string_view text) {
        char32_t c;
        for (std::size_t pos = 0; pos < text.size();) {
            auto length = decode_utf8_at(text, pos, c);
            if (length == 0)
                return false;
            pos += length;
        }
        return true;
    };
    const unsigned char edges[] = { 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF };
    int wrong = 0;
    for (int lead = 0x80; lead <= 0xFF; ++lead)
        for (int second = 0; second <= 0xFF; ++second)
            for (auto third : edges)
                for (auto fourth : edges)
                    for (std::size_t length = 2; length <= 4; ++length) {
                        const char bytes[] = { 'a', static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                            static_cast<char>(fourth) };
                        std::string_view text(bytes, 1 + length);
                        if (is_valid_utf8(text) != decodes(text) && ++wrong <= 5)
                            ADD_FAILURE() << "lead " << lead << " second " << second << " third " << int(third) << " fourth "
                                          << int(fourth) << " length " << length;
                    }
    EXPECT_EQ(wrong, 0);
}

struct FormCase {
    const char* name;
    std::string text;
    std::string nfc, nfd, nfkc, lower;
};

// Texts already in a form are handed back as they are, the rest go through ICU: both
// roads must give the same forms, and ill-formed bytes are replaced on either.
TEST(TextForms, AlreadyNormalTextsAndTheRestGiveTheSameForms)
{
    const std::string a_acute = "\xC3\xA1", a_comb = "a\xCC\x81", A_acute = "\xC3\x81";
    const std::string fi_ligature = "\xEF\xAC\x81", replacement = "\xEF\xBF\xBD";
    const FormCase cases[] = {
        { "ascii", "Xin Chao 123", "Xin Chao 123", "Xin Chao 123", "Xin Chao 123", "xin chao 123" },
        { "composed", "C" + A_acute + "m", "C" + A_acute + "m", "CA\xCC\x81m", "C" + A_acute + "m", "c" + a_acute + "m" },
        { "decomposed", "c" + a_comb, "c" + a_acute, "c" + a_comb, "c" + a_acute, "c" + a_comb },
        { "compatibility letter", fi_ligature, fi_ligature, fi_ligature, "fi", fi_ligature },
        { "ill-formed byte", "ab\xFF", "ab" + replacement, "ab" + replacement, "ab" + replacement, "ab" + replacement },
        { "empty", "", "", "", "", "" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(to_nfc(c.text), c.nfc) << c.name;
        EXPECT_EQ(to_nfd(c.text), c.nfd) << c.name;
        EXPECT_EQ(to_nfkc(c.text), c.nfkc) << c.name;
        EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.name;
    }
}

} // namespace
