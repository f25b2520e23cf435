/*
 * Checks the text handling behind the music store, without network or files: reading links out of
 * pasted text, taking web addresses apart, naming stored songs and wording the failures of yt-dlp.
 * The link test folds each ParsedLinks into one line of text through describe, so a single
 * comparison covers the kinds, ids, order and number of bad pieces. The other tests compare return
 * values directly.
 */
#include "base/web_url.hpp"
#include "music/file_names.hpp"
#include "music/link_parser.hpp"
#include "music/ytdlp_run.hpp"

#include <gtest/gtest.h>

namespace {

// Given in lower case. Links may still use capitals, full-width letters or a subdomain such as
// "m." or "music.".
const YouTubeHosts hosts { "youtube.com", "youtu.be" };

// A video gives "v:" and its id, a list "l:" and its id, in the order found, with the bad count
// last.
std::string describe(const ParsedLinks& parsed)
{
    std::string out;
    for (auto const& link : parsed.links)
        out += (link.kind == YouTubeLink::Kind::video ? "v:" : "l:") + link.id + " ";
    return out + "bad=" + std::to_string(parsed.bad);
}

} // namespace

TEST(MusicLinks, ParserTable)
{
    const std::string id = "dQw4w9WgXcQ";
    const std::string list = "PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG";
    struct Case {
        std::string text;
        std::string expected;
    };
    // A video id has 11 characters. In watch?v= the value must fit exactly, so one more letter
    // makes it bad, while in youtu.be, shorts and embed paths the first 11 are taken. Of two v
    // values the last wins. A valid video goes before a list, and the list is used when the video
    // id does not fit. List ids of 9 or 65 characters are refused, 64 is accepted. The path is
    // case-sensitive, unlike the host, and escapes are decoded before the check: %51 is Q. Port
    // 99999 is past the highest port, 65535.
    const Case cases[] = {
        { "", "bad=0" },
        { "  , ,\n\t ", "bad=0" },
        { id, "bad=1" }, // a bare id is a host, not YouTube's
        { "https://www.youtube.com/watch?v=" + id, "v:" + id + " bad=0" },
        { "https://m.youtube.com/watch?v=" + id, "v:" + id + " bad=0" },
        { "https://music.youtube.com/watch?v=" + id, "v:" + id + " bad=0" },
        { "youtube.com/watch?v=" + id, "v:" + id + " bad=0" },
        { "HTTPS://WWW.YOUTUBE.COM/watch?v=" + id, "v:" + id + " bad=0" },
        { "https://www.youtube.com/Watch?v=" + id, "bad=1" },
        { "https://www.youtube.com/watch?v=x&v=" + id, "v:" + id + " bad=0" },
        { "https://www.youtube.com/watch?v=" + id + "&list=" + list, "v:" + id + " bad=0" },
        { "https://www.youtube.com/watch?v=&list=" + list, "l:" + list + " bad=0" },
        { "https://www.youtube.com/playlist?list=" + list, "l:" + list + " bad=0" },
        { "https://www.youtube.com/watch?v=" + id + "X", "bad=1" },
        { "https://youtu.be/" + id + "X", "v:" + id + " bad=0" },
        { "https://www.youtu.be/" + id, "v:" + id + " bad=0" },
        { "https://youtu.be/" + id + "?list=" + list, "v:" + id + " bad=0" },
        { "https://youtube.com/shorts/" + id + "X", "v:" + id + " bad=0" },
        { "https://youtube.com/embed/" + id, "v:" + id + " bad=0" },
        { "https://youtube.com/live/" + id + "?feature=share", "v:" + id + " bad=0" },
        { "https://youtube.com/shorts/abc.defghij?list=" + list, "l:" + list + " bad=0" },
        { "https://youtube.com/shorts/short", "bad=1" },
        { "https://www.youtube.com/playlist?list=PL3456789", "bad=1" },          // 9 characters
        { "https://www.youtube.com/playlist?list=" + std::string(65, 'a'), "bad=1" },
        { "https://www.youtube.com/playlist?list=" + std::string(64, 'a'), "l:" + std::string(64, 'a') + " bad=0" },
        { "https://www.youtube.com/watch?v=" + id + " https://youtu.be/" + id, "v:" + id + " bad=0" },
        { "https://youtu.be/" + id + ",https://youtu.be/abcdefghijk", "v:" + id + " v:abcdefghijk bad=0" },
        { "https://youtu.be/" + id + "\u3000hello", "v:" + id + " bad=1" },
        { "https://youtu.be/" + id + " https://www.youtube.com/playlist?list=" + id + "xyz", "v:" + id + " l:" + id + "xyz bad=0" },
        { "https://vimeo.com/watch?v=" + id, "bad=1" },
        { "https://www.youtube.com:99999/watch?v=" + id, "bad=1" },
        { "https://user@www.youtube.com:443/watch?v=" + id, "v:" + id + " bad=0" },
        { "https://www.youtube.com/x/../watch?v=" + id, "v:" + id + " bad=0" },
        { "https://www.youtube.com/watch?v=dQw4w9WgXc%51", "v:" + id + " bad=0" },
        { "https://www.youtube.com/watch?v=dQw4w9WgXc%C3%A9", "bad=1" },
        { "https://www.ｙｏｕｔｕｂｅ.com/watch?v=" + id, "v:" + id + " bad=0" },
        { "https://you tube.com", "bad=2" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(describe(music_parse_links(c.text, hosts)), c.expected) << c.text;
}

TEST(MusicLinks, ScriptForm)
{
    // The word "nope" is read as a host that is not YouTube's, so it is counted and does not
    // appear in the items.
    auto parsed = music_parse_links("https://youtu.be/dQw4w9WgXcQ nope", hosts);
    EXPECT_EQ(json_dump(parsed_links_json(parsed)), R"({"items":[{"kind":"video","id":"dQw4w9WgXcQ"}],"bad":1})");
}

TEST(MusicLinks, UrlPieces)
{
    // Scheme and host are lowered, and port 443 is dropped as the default of https. The escaped
    // "%2e%2E" works as "..", so /a/./b/../c shrinks to /a/c.
    auto url = parse_web_url("HTTPS://Example.COM:443/a/./b/%2e%2E/c?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, "");
    EXPECT_EQ(url->path, "/a/c");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_FALSE(parse_web_url("mailto:someone"));
    EXPECT_FALSE(parse_web_url("https://"));
    EXPECT_FALSE(parse_web_url("https://exa mple.com/"));
    // Old number forms of a host are resolved: 0x7f is 127, and the last number fills the bytes
    // that remain. Without this one host could be written in several ways.
    EXPECT_EQ(parse_web_url("http://0x7f.1/")->host, "127.0.0.1");
    // The last value of a repeated name wins. In values a plus is a blank and %21 an exclamation
    // mark.
    EXPECT_EQ(last_form_value("a=1&b=x+y%21&a=2", "a"), "2");
    EXPECT_EQ(last_form_value("a=1&b=x+y%21&a=2", "b"), "x y!");
}

TEST(MusicFileNames, AudioNames)
{
    struct Case {
        const char* name;
        bool audio;
    };
    // The last extension of the last path part decides, in any case, with either slash as
    // separator. Something must stand before that extension: ".mp3" has no name, while "..mp3" has
    // a dot for one.
    const Case cases[] = {
        { "Song.MP3", true }, { "a.Opus", true }, { "x.mp3.part", false }, { ".mp3", false }, { "..mp3", true },
        { "mp3", false }, { "clip.mp4", false }, { "dir/sub/a.flac", true }, { "dir\\a.webm", true }, { "..", false },
        { "folder/", false }, { "a.M4A", true }, { "a.\xff", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_audio_file(c.name), c.audio) << c.name;
}

TEST(MusicFileNames, UrlSegments)
{
    EXPECT_EQ(encode_url_segment("a b.mp3"), "a%20b.mp3");
    EXPECT_EQ(encode_url_segment("Việt"), "Vi%E1%BB%87t");
    EXPECT_EQ(encode_url_segment("ô"), "%C3%B4");
    // A blank becomes %20 and not a plus, and a real plus is escaped. The marks * - . _ stay as
    // they are, but ~ does not.
    EXPECT_EQ(encode_url_segment("a+b~c/d*-._"), "a%2Bb%7Ec%2Fd*-._");
}

TEST(MusicFileNames, StoredNames)
{
    struct Case {
        const char* name;
        const char* base;
    };
    // A run of characters that are not allowed becomes one underscore, so "<>?" gives "_". Folders
    // in front and blanks at the ends are dropped, and a name that is blank after that becomes
    // "bai-hat".
    const Case cases[] = {
        { "Song.MP3", "Song" }, { "a<b>c:d\"e|f?g*h.mp3", "a_b_c_d_e_f_g_h" }, { "<>?.mp3", "_" },
        { "   .mp3", "bai-hat" }, { "  Hát  .mp3", "Hát" }, { "x\x01\x02y.ogg", "x_y" },
        { "../../etc/passwd.mp3", "passwd" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(stored_file_base(c.name), c.base) << c.name;
    EXPECT_EQ(stored_file_base(std::string(150, 'x') + ".mp3").size(), 100u);
    // The last argument counts the attempts from zero. The first keeps the plain name; attempt 1
    // gives "(2)", as the number shown is one higher.
    EXPECT_EQ(stored_file_candidate("Song", "mp3", 0), "Song.mp3");
    EXPECT_EQ(stored_file_candidate("Song", "mp3", 1), "Song (2).mp3");
}

TEST(MusicYtdlp, FailureTexts)
{
    struct Case {
        std::string errors;
        int code;
        std::string text;
    };
    // Text after an ERROR: mark comes first, then the last line that is not blank, and the exit
    // code only when there is no output. A mark with nothing after it gives an empty text, not the
    // code, and a doubled mark is removed whole. The text is cut at 300 characters.
    const Case cases[] = {
        { "WARNING: slow\nERROR: [youtube] abc: Video unavailable\n", 1, "[youtube] abc: Video unavailable" },
        { "first\n  last line  \n\n", 1, "last line" },
        { "", 2, "mã 2" },
        { "", -9, "mã -9" },
        { "ERROR:ERROR: twice ", 1, "twice" },
        { "ERROR:", 1, "" },
        { "ERROR: " + std::string(400, 'x'), 1, std::string(300, 'x') },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ytdlp_failure_text(cases[i].errors, cases[i].code), cases[i].text) << cases[i].errors;
    std::string long_letters;
    for (int i = 0; i < 400; ++i)
        long_letters += "é";
    EXPECT_EQ(ytdlp_failure_text("ERROR: " + long_letters, 1).size(), 600u); // 300 characters of two bytes
    // Halves go away from zero, so -2.5 gives -3, and what does not fit stops at the largest
    // 64-bit value.
    EXPECT_EQ(rounded_whole(212.5), 213);
    EXPECT_EQ(rounded_whole(-2.5), -3);
    EXPECT_EQ(rounded_whole(1e300), INT64_MAX);
    // A word in place of a number gives no value, which differs from zero.
    EXPECT_FALSE(parse_decimal("NA"));
}

TEST(MusicYtdlp, ControlCharactersLeaveLogTexts)
{
    // Each control character becomes one blank. Of a colour sequence just the escape character is
    // replaced, so "[31m" stays as harmless text.
    EXPECT_EQ(printable_text("a\x1b[31mb\nc\td"), "a [31mb c d");
    EXPECT_EQ(printable_text("Việt"), "Việt");
}
