/*
 * Pins down the helpers behind speech: text is cleaned, cut into pieces and hashed to a cache
 * name, engine names and audio types are narrowed to known values, and install progress is worded,
 * measured and logged. Each test builds its own input and shares nothing with the others. Expected
 * strings and hashes are exact, so a changed rule shows up as a literal that no longer fits.
 */
#include "speech/desktop_speech.hpp"
#include "speech/install_steps.hpp"
#include "speech/installers.hpp"
#include "speech/speech_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

TEST(SpeechText, CleaningKeepsNumbersAndDropsSymbols)
{
    struct Case {
        const char* text;
        const char* clean;
    };
    // A dot or hyphen between two letters becomes a space, so x-y reads as x y, while one with a
    // blank or an end of the text beside it stays, as in a - b. Runs of blanks, the no-break and
    // ideographic ones included, fold to one and are trimmed at the ends.
    const Case cases[] = {
        { "Giá 3.14 lúc 10:30", "Giá 3.14 lúc 10:30" },
        { "a.b x-y file.txt", "a b x y file txt" },
        { "a - b", "a - b" },
        { ".đầu cuối.", ".đầu cuối." },
        { "  Xin   chào ", "Xin chào" },
        { "**xin** #chào @bạn", "xin chào bạn" },
        { "a\u00a0\u3000b", "a b" },
        { "x__y", "x y" },
        { "____", "" },
        { "   ", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_speech_text(c.text), c.clean) << c.text;
}

TEST(SpeechText, CacheNamesFollowTheSharedRule)
{
    // SHA-1 of "fw1::{code}::{voice}::{clean}", first 20 hex digits.
    EXPECT_EQ(speech_cache_hash("vn", "an", "Xin chào"), "3861befe9569f69306c2");
    EXPECT_EQ(speech_cache_hash("gg", "vi", "Xin chào"), "6b4d5266be0f1b9e21b9");
    EXPECT_EQ(speech_cache_hash("om", "", "Xin chào"), "54f5506f5344005a5279");
    EXPECT_NE(speech_cache_hash("vn", "", "a"), speech_cache_hash("om", "", "a"));
}

TEST(SpeechText, EnginesAndExtensions)
{
    for (const char* name : { "Google", "", "abc", " omni", "VIENEU" })
        EXPECT_EQ(normalize_engine(name), "google") << name;
    EXPECT_EQ(normalize_engine("omni"), "omni");
    EXPECT_EQ(normalize_engine("vieneu"), "vieneu");

    struct Case {
        bool vieneu;
        const char* type;
        const char* body;
        const char* extension;
    };
    // With the flag set, audio/opus means ogg although the body starts with RIFF; without it that
    // type is not enough and the result is wav. An OggS body wins there over a declared audio/wav.
    const Case cases[] = {
        { true, "audio/opus", "RIFF....", "ogg" },
        { false, "audio/opus", "RIFF....", "wav" },
        { false, "Audio/OGG", "RIFF....", "ogg" },
        { false, "audio/wav", "OggS....", "ogg" },
        { true, "audio/wav", "RIFF....", "wav" },
        { true, "audio/\x01ogg", "RIFF....", "wav" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_audio_extension(c.vieneu, c.type, c.body), c.extension) << c.type;
}

TEST(SpeechText, GooglePiecesHoldWholeWords)
{
    std::string words;
    for (int i = 0; i < 100; ++i)
        words += i ? " abcd" : "abcd";
    // 100 words of 4 letters joined by blanks make 499 characters. 38 words take 38*5-1 = 189 and
    // a 39th would reach 194, past the limit of 190, so two pieces of 38 leave 24 words, 24*5-1 =
    // 119.
    auto pieces = split_speech_text(words);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 189u);
    EXPECT_EQ(pieces[1].size(), 189u);
    EXPECT_EQ(pieces[2].size(), 119u);

    auto long_word = split_speech_text(std::string(400, 'x'));
    ASSERT_EQ(long_word.size(), 1u);
    // The remaining 210 characters of a word too long for a piece are dropped, not carried into a
    // second piece.
    EXPECT_EQ(long_word[0], std::string(190, 'x'));
    // Characters, not bytes: 190 Vietnamese letters are one piece.
    std::string accented;
    for (int i = 0; i < 190; ++i)
        accented += "ệ";
    EXPECT_EQ(split_speech_text(accented).size(), 1u);
}

TEST(SpeechState, InstallLogKeepsSixtyTrimmedLines)
{
    SpeechServerState state;
    speech_log_push(state, "   ");
    EXPECT_TRUE(state.log.empty());
    speech_log_push(state, std::string(300, 'a'));
    EXPECT_EQ(state.log.back().size(), 200u);
    speech_log_push(state, "\u00a0 dòng \t");
    EXPECT_EQ(state.log.back(), "dòng");
    for (int i = 0; i < 61; ++i)
        speech_log_push(state, std::to_string(i));
    ASSERT_EQ(state.log.size(), 60u);
    EXPECT_EQ(state.log.front(), "1");
    EXPECT_EQ(state.log.back(), "60");
}

TEST(SpeechInstall, ProgressTextAndFolderSizes)
{
    EXPECT_EQ(omni_progress_text(0), "Đang tải mô hình giọng… 0.0 / ~3,2 GB");
    EXPECT_EQ(omni_progress_text(1'449'000'000), "Đang tải mô hình giọng… 1.4 / ~3,2 GB");
    EXPECT_EQ(omni_progress_text(9'000'000'000), "Đang tải mô hình giọng… 3.3 / ~3,2 GB");

    char name[] = "/tmp/fw-speech-XXXXXX";
    fs::path root = ::mkdtemp(name);
    fs::create_directories(root / "a/b");
    std::ofstream(root / "a/one") << std::string(10, 'x');
    std::ofstream(root / "a/b/two") << std::string(5, 'x');
    fs::create_directory_symlink(root / "a", root / "link");
    // The link counts as itself, its size being the length of the target path it stores. Following
    // it would count the files under a twice.
    EXPECT_EQ(folder_size(root), 15u + (root / "a").native().size());
    EXPECT_EQ(folder_size(root / "missing"), 0u);
    fs::remove_all(root);
}

}
