/*
 * Checks the steps that turn a text into speech without calling an engine. A text is cleaned, an
 * engine and voice are chosen, and both go with the text into the key whose digest identifies the
 * cached audio; long texts are cut into pieces for Google, while local engines get a JSON body.
 * The remaining tests cover the pending counter and status, the log line of cache pruning, and the
 * bounded list of recent speech.
 */
#include "lines/line.hpp"
#include "speech/recent_speech.hpp"
#include "speech/speech_engines.hpp"
#include "speech/speech_synthesis.hpp"
#include "speech/tts_cache.hpp"
#include "speech/tts_state.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(CleanSpeechText, SymbolsSignsAndBlanks)
{
    // A dot, colon or hyphen stays between two digits, as in "3.5", "10:30" and "1-2", but becomes
    // a blank inside a word: "a.b" gives "a b", and "x-1" gives "x 1" because only one side is a
    // digit. A mark with a blank or the text's end beside it stays.
    const std::pair<const char*, const char*> cases[] = {
        { "  xin   chào \t bạn  ", "xin chào bạn" },
        { "*hot* #tag_word", "hot tag word" },
        { "3.5 lúc 10:30 từ 1-2", "3.5 lúc 10:30 từ 1-2" },
        { "a.b c:d", "a b c d" },
        { "a - b", "a - b" },
        { ".start end.", ".start end." },
        { "****", "" },
        { "x-1", "x 1" },
        { "a..b", "a b" },
        { "<b>=+`\"~^|/@", "b" },
        { "a\u00A0b", "a b" },
    };
    for (auto const& [text, clean] : cases)
        EXPECT_EQ(clean_speech_text(text), clean) << text;
}

TEST(SpeechEngineChoice, NamesAndVoices)
{
    struct Case {
        const char* engine;
        const char* voice;
        const char* code;
        const char* voice_used;
    };
    // Engine names match by exact case, and anything else falls back to Google: "OMNI" gives "gg".
    // Google in turn takes "en" as written and replaces "EN" or "en-US" with "vi", while the other
    // engines keep the voice they were given, even an empty one.
    const Case cases[] = {
        { "google", "en", "gg", "en" }, { "google", "EN", "gg", "vi" }, { "", "en-US", "gg", "vi" }, { "OMNI", "x", "gg", "vi" },
        { "vieneu", "", "vn", "" }, { "vieneu", "Ngọc", "vn", "Ngọc" }, { "omni", "v1", "om", "v1" }, { "Vieneu", "a", "gg", "vi" },
    };
    for (auto const& c : cases) {
        auto choice = choose_speech_engine(c.engine, c.voice);
        EXPECT_EQ(choice.code, c.code) << c.engine;
        EXPECT_EQ(choice.voice, c.voice_used) << c.engine << " " << c.voice;
    }
}

TEST(SpeechKey, KeyAndDigest)
{
    // The key is code, voice and text joined by "::", so an empty voice leaves four colons in a
    // row. The digests are spelled out because a change to key or digest would miss audio cached
    // under the old name.
    auto google = choose_speech_engine("google", "vi");
    EXPECT_EQ(speech_key(google, "xin chào"), "gg::vi::xin chào");
    EXPECT_EQ(speech_digest("gg::vi::xin chào"), "ebd6e8689cfbf980ae41");
    auto vieneu = choose_speech_engine("vieneu", "");
    EXPECT_EQ(speech_key(vieneu, "xin chào"), "vn::::xin chào");
    EXPECT_EQ(speech_digest("vn::::xin chào"), "6c1adc863fe50492b7a3");
    EXPECT_NE(speech_digest(speech_key(choose_speech_engine("vieneu", "a"), "xin chào")), speech_digest("vn::::xin chào"));
}

TEST(GooglePieces, AtMost190Characters)
{
    // 95 + 1 + 94 is exactly 190 and stays whole; one more letter makes 191 and splits at the
    // blank, which belongs to neither piece.
    auto exactly = std::string(95, 'a') + " " + std::string(94, 'b');
    EXPECT_EQ(google_speech_pieces(exactly), std::vector<std::string> { exactly });
    auto over = std::string(95, 'a') + " " + std::string(95, 'b');
    EXPECT_EQ(google_speech_pieces(over), (std::vector<std::string> { std::string(95, 'a'), std::string(95, 'b') }));

    std::string words;
    // 67 words of five letters and 66 blanks make 401 characters. A piece holds 31 words (185
    // characters), as a 32nd would reach 191, so the pieces hold 31, 31 and 5 words.
    for (int i = 0; i < 67; ++i)
        words += (i ? " " : "") + std::string("hello");
    ASSERT_EQ(words.size(), 401u);
    auto pieces = google_speech_pieces(words);
    EXPECT_EQ(pieces.size(), 3u);
    for (auto const& piece : pieces) {
        EXPECT_LE(piece.size(), 190u);
        EXPECT_FALSE(piece.starts_with(' ') || piece.ends_with(' '));
    }

    // A single word over the limit is cut at 190 characters, and its remaining 60 are not spoken.
    auto long_word = std::string(250, 'x');
    EXPECT_EQ(google_speech_pieces(long_word), std::vector<std::string> { std::string(190, 'x') });
    EXPECT_EQ(google_speech_pieces("đ " + std::string(190, 'y')), (std::vector<std::string> { "đ", std::string(190, 'y') }));
    EXPECT_TRUE(google_speech_pieces("   ").empty());
}

TEST(LocalSpeech, BodyAndExtension)
{
    EXPECT_EQ(local_speech_body("xin chào", "Ngọc"), R"({"text":"xin chào","voice":"Ngọc","format":"opus"})");
    EXPECT_EQ(local_speech_body("a", ""), R"({"text":"a","format":"opus"})");
    // Each row gives content type, start of the body and expected extension. A type naming ogg or
    // opus decides first, in any case and even over a RIFF body; otherwise a body starting with
    // "OggS" means ogg, and the rest is wav. As a C string, the fourth body ends at its zero byte,
    // so just "OggS" is passed.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        { "audio/ogg; codecs=opus", "RIFF", "ogg" }, { "Audio/OPUS", "", "ogg" }, { "audio/wav", "RIFF....", "wav" },
        { "", "OggS\x00\x02", "ogg" }, { "", "Ogg", "wav" }, { "application/octet-stream", "OggS", "ogg" },
        { "audio/\x01ogg", "RIFF", "wav" },
    };
    for (auto const& [type, body, extension] : cases)
        EXPECT_EQ(local_audio_extension(type, body), extension) << type;
}

TEST(TtsState, CountersAndStatus)
{
    ensure_speech_state();
    // The counter is shared by the whole process, so the checks are relative to its value here.
    auto before = tts_pending_count();
    acquire_tts_slot();
    acquire_tts_slot();
    EXPECT_EQ(tts_pending_count(), before + 2);
    auto status = tts_status_json();
    EXPECT_EQ(status.dump(), R"({"ready":true,"status":"ready","voice":"","voices":[],"queued":)" + std::to_string(before + 2) + "}");
    release_tts_slot();
    release_tts_slot();
    // Releases three more than can be held; an unsigned counter without a floor would wrap round
    // to a huge value.
    for (std::uint64_t i = 0; i < before + 3; ++i)
        release_tts_slot();
    EXPECT_EQ(tts_pending_count(), 0u) << "never below 0";
    EXPECT_GE(tts_active_line_count(), 1u);
}

TEST(TtsCachePruning, LogText)
{
    // The values are files removed, bytes freed and bytes left. 2001 KiB is 1.95 MiB and prints as
    // 2.0; 6000 KiB is 5.86 and prints as 5.9.
    EXPECT_EQ(prune_log_text({ 2001, 2001 * 1024, 6000 * 1024 }), "[Giọng đọc] Đã dọn 2001 file cache cũ (2.0 MB), còn 5.9 MB");
    EXPECT_EQ(prune_log_text({ 1, 0, 0 }), "[Giọng đọc] Đã dọn 1 file cache cũ (0.0 MB), còn 0.0 MB");
}

TEST(RecentSpeech, TrimsMovesAndBounds)
{
    LineShared shared;
    // Texts are trimmed before they are compared, so the later "xin chào" moves the first one to
    // the end instead of adding a second. A blank text is not stored.
    remember_speech_text(shared, "  xin chào  ");
    remember_speech_text(shared, "   ");
    remember_speech_text(shared, "hai");
    remember_speech_text(shared, "xin chào");
    EXPECT_EQ(shared.recent_speech.get(), (std::deque<std::string> { "hai", "xin chào" }));
    // With the two texts already there this makes 302, so the two oldest drop out and "câu 0"
    // comes first.
    for (int i = 0; i < 300; ++i)
        remember_speech_text(shared, "câu " + std::to_string(i));
    auto texts = shared.recent_speech.get();
    EXPECT_EQ(texts.size(), 300u);
    EXPECT_EQ(texts.front(), "câu 0");
    EXPECT_EQ(texts.back(), "câu 299");
}
