/*
 * Pins the text filter down with tables of inputs and exact outputs. The early tests cover the
 * steps that matching rests on: folding Vietnamese to plain letters, splitting into tokens,
 * squeezing repeated characters and finding banned word sequences. The later ones cover the
 * decisions built on them: whether a text is toxic, what is left of a text or viewer name after
 * cleaning, and how the custom word file is read and reloaded. Failures print the input, so a
 * broken row can be found in its table.
 */
#include "speech/text_filter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<MatchToken> tokens(std::initializer_list<std::pair<const char*, bool>> list)
{
    // The joined flag marks a token put together from letters that stood apart, as "d m" becomes
    // "dm".
    std::vector<MatchToken> out;
    for (auto const& [text, joined] : list)
        out.push_back({ text, joined });
    return out;
}

// Turns a token list into one string, so a failed comparison prints readable text: "abc" joined
// and "dd" not joined give "[abc+][dd]".
std::string shown(const std::vector<MatchToken>& list)
{
    std::string out;
    for (auto const& token : list)
        out += "[" + token.text + (token.joined ? "+" : "") + "]";
    return out;
}

void write_text(const fs::path& path, const std::string& content)
{
    // Binary mode keeps "\r\n" and the ill-formed bytes as written, and truncation lets a later
    // call replace the list.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

} // namespace

TEST(ViPlain, StripsDiacriticsAndLowers)
{
    // Punctuation, digits and blanks pass through unchanged; only case and Vietnamese marks are
    // folded, đ to d included.
    const std::pair<const char*, const char*> cases[] = {
        { "Đường Phố", "duong pho" }, { "Tiếng Việt", "tieng viet" }, { "ĐÀ NẴNG", "da nang" },
        { "ẠẢẤẦẨẪẬ", "aaaaaaa" }, { "Xin chào!", "xin chao!" }, { "", "" }, { "abc 123", "abc 123" },
    };
    for (auto const& [text, plain] : cases)
        EXPECT_EQ(vi_plain(text), plain) << text;
}

TEST(NormalizeForMatch, PlainMode)
{
    struct Case {
        const char* text;
        std::vector<MatchToken> expected;
    };
    // Plain mode reads some digits and signs as letters and drops the others: in "123" the 1
    // becomes i, the 3 becomes e and the 2 goes, leaving "ie", while "2589" leaves no token. Only
    // neighbouring single letters are joined, so in "a b c dd e" the last "e" stays alone,
    // unflagged.
    const Case cases[] = {
        { "a b c dd e", tokens({ { "abc", true }, { "dd", false }, { "e", false } }) },
        { "f.u.c.k", tokens({ { "fuck", false } }) },
        { "fuuuuuck", tokens({ { "fuuck", false } }) },
        { "d1t l0z", tokens({ { "dit", false }, { "loz", false } }) },
        { "$h!t @nh 3m 7o", tokens({ { "shit", false }, { "anh", false }, { "em", false }, { "to", false } }) },
        { "t e l e g r a m", tokens({ { "telegram", true } }) },
        { "Kiếm   Tiền", tokens({ { "kiem", false }, { "tien", false } }) },
        { "d m", tokens({ { "dm", true } }) },
        { "x", tokens({ { "x", false } }) },
        { "123", tokens({ { "ie", false } }) },
        { "2589 -- ?", {} },
        { "", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shown(normalize_for_match(c.text, MatchMode::plain)), shown(c.expected)) << c.text;
}

TEST(NormalizeForMatch, AccentedMode)
{
    struct Case {
        const char* text;
        std::vector<MatchToken> expected;
    };
    // Accented mode keeps the marks and does not read digits as letters: "a1b 2" gives "ab", and
    // the lone "2" gives no token.
    const Case cases[] = {
        { "Cặc!!", tokens({ { "cặc", false } }) },
        { "đ.ụ", tokens({ { "đụ", false } }) },
        { "KIẾM   TIỀN", tokens({ { "kiếm", false }, { "tiền", false } }) },
        { "a1b 2", tokens({ { "ab", false } }) },
        { "đ ĩ", tokens({ { "đĩ", true } }) },
        { "Đẹeeeep", tokens({ { "đẹeep", false } }) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shown(normalize_for_match(c.text, MatchMode::accented)), shown(c.expected)) << c.text;
}

TEST(SqueezeRepeats, RunsAndCase)
{
    struct Case {
        const char* text;
        std::size_t min_run, kept;
        bool fold;
        const char32_t* only;
        const char* expected;
    };
    // A run of at least min_run equal characters keeps its first `kept`. With case folded, "Ooooo"
    // is one run of five and leaves "Oo"; without folding, the capital stands apart and the four
    // small letters shrink to two, giving "Ooo". A shorter run, such as "xx" with min_run 3, is
    // left alone.
    const Case cases[] = {
        { "Ooooo", 3, 2, true, nullptr, "Oo" },
        { "Ooooo", 3, 2, false, nullptr, "Ooo" },
        { "!!!?!..", 2, 1, false, U".,!?", "!?!." },
        { "aaa!!", 2, 1, false, U".,!?", "aaa!" },
        { "xx", 3, 2, false, nullptr, "xx" },
        { "ĐĐđđđ", 4, 2, true, nullptr, "ĐĐ" },
        { "", 2, 1, false, nullptr, "" },
    };
    for (auto const& c : cases) {
        // Without a set every character may be squeezed; with one, only its members, so "aaa!!"
        // keeps its letters. A view must not be built from a null pointer, hence the check.
        std::optional<std::u32string_view> only;
        if (c.only)
            only = std::u32string_view(c.only);
        EXPECT_EQ(squeeze_repeats(c.text, c.min_run, c.kept, c.fold, only), c.expected) << c.text;
    }
}

TEST(CountLetters, VietnameseLetterClass)
{
    // Counts characters rather than bytes, and only letters of the Vietnamese class, so ß and ж
    // add nothing.
    EXPECT_EQ(count_letters("abc 123"), 3u);
    EXPECT_EQ(count_letters("Đường"), 5u);
    EXPECT_EQ(count_letters("ß ж"), 0u);
    EXPECT_EQ(count_letters(""), 0u);
}

TEST(MatchBannedSequence, ConsecutiveWholeWords)
{
    // The phrase's words must be neighbours and match whole: "la cac" fails because "con" lies
    // between, and "ca" is only the start of "cac".
    const std::vector<std::string> words = { "ban", "la", "con", "cac", "nhe" };
    EXPECT_TRUE(match_banned_sequence(words, "con cac"));
    EXPECT_TRUE(match_banned_sequence(words, "nhe"));
    EXPECT_FALSE(match_banned_sequence(words, "la cac"));
    EXPECT_FALSE(match_banned_sequence(words, "ca"));
    EXPECT_FALSE(match_banned_sequence({ "con" }, "con cac"));
    EXPECT_FALSE(match_banned_sequence(words, "con  cac")); // an empty part matches no word
}

TEST(IsToxic, EachTest)
{
    // No custom phrases are passed here, so each hit comes from the built-in rules.
    const char* toxic[] = {
        "xem https://abc.xyz", "vào www.shop", "mua ở abc.COM nhé", "gọi 0912345678", "zalo 0912", "ZALO   9", "t.me/kenh",
        "cặc", "Đĩ", "đ i ế m", "đéoooo", "t e l e g r a m", "d m", "dm", "f.u.c.k", "fuuuuuck", "d1t", "l0z", "con cac",
        "ib minh nha", "kiem tien online ngay", "vcl", "ccc", "buoi to", "c a c", "anh ơi đồ chó", "thôi kiem tien online",
    };
    for (auto text : toxic)
        EXPECT_TRUE(is_toxic_with(text, {})) << text;
    // Near misses of the list above: unaccented "cac" alone passes though "cặc", "c a c" and "con
    // cac" do not, and "kiem tien" passes until "online" follows it.
    const char* fine[] = { "", "cac", "xin chào", "12345678", "bạn đẹp quá", "d", "con mèo", "lon ton", "đồ ăn ngon", "kiem tien",
        "tien online" };
    for (auto text : fine)
        EXPECT_FALSE(is_toxic_with(text, {})) << text;
}

TEST(IsToxic, CustomPhrasesMatchInPlainForm)
{
    auto phrase = load_banned_line("Kiếm Tiền");
    // An assertion that ends the test, since the lines below dereference the optional.
    ASSERT_TRUE(phrase);
    EXPECT_EQ(*phrase, "kiem tien");
    for (auto text : { "kiem tien", "KIẾM   TIỀN", "muốn kiếm tiền không" })
        EXPECT_TRUE(is_toxic_with(text, { *phrase })) << text;
    EXPECT_FALSE(is_toxic_with("kiem", { *phrase }));
    // The same text passes without the phrase, which shows that the hits above came from the
    // custom list.
    EXPECT_FALSE(is_toxic_with("kiem tien", {}));
}

TEST(LoadBannedLine, Forms)
{
    // A line is stored in the plain form that texts are matched in, so "123" is kept as "ie".
    // Comments, blanks and lines that leave no token store nothing, and the "\r" of a Windows line
    // end is dropped.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        { "# ghi chú", std::nullopt }, { "   ", std::nullopt }, { "", std::nullopt }, { "2589", std::nullopt },
        { "--", std::nullopt }, { "123", "ie" }, { "  Kiếm Tiền\r", "kiem tien" }, { "S.h.o.p", "shop" },
        { "  # indented note", std::nullopt },
    };
    for (auto const& [line, stored] : cases)
        EXPECT_EQ(load_banned_line(line), stored) << line;
}

TEST(SanitizeText, Cases)
{
    // An empty result means there is nothing left to speak, be it for toxic content ("đồ ngu",
    // "123456789") or for too little text ("7", "a1"). Short numbers such as "123" still pass.
    // Punctuation is trimmed at the ends but kept inside.
    const std::pair<const char*, const char*> cases[] = {
        { "", "" },
        { "Xin chào!!! [VIP] 😀 bạn", "Xin chào! bạn" },
        { " 123 ", "123" },
        { "12 34", "12 34" },
        { "7", "" },
        { "a1", "" },
        { "ok", "ok" },
        { "!!!", "" },
        { "...hay quá?! ", "hay quá" }, { "hay?! quá", "hay?! quá" },
        { "Ｈｅｌｌｏ ｗｏｒｌｄ", "Hello world" },
        { "Woooooow", "Woow" },
        { "123456789", "" },
        { "đồ ngu", "" },
        { "😀😀", "" },
        { "a\tb  \n c", "a b c" },
    };
    for (auto const& [text, clean] : cases)
        EXPECT_EQ(sanitize_text(text), clean) << text;
}

TEST(SanitizeText, CutsToOneHundredTwentyCharacters)
{
    // Each round adds three characters, so the limit of 120 falls right after the blank of the
    // 40th round, and the result ends with that blank.
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "ạb ";
    text += std::string(120, 'x');
    auto clean = sanitize_text(text);
    std::u32string characters;
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts one per character.
    for (std::size_t pos = 0; pos < clean.size(); ++pos)
        if ((static_cast<unsigned char>(clean[pos]) & 0xC0) != 0x80)
            characters.push_back(U'.');
    EXPECT_EQ(characters.size(), 120u);
    EXPECT_TRUE(clean.starts_with("ạb ạb "));
    EXPECT_TRUE(clean.ends_with("ạb ")) << "the cut is not trimmed again";
}

TEST(BannedWordCache, ReadsTheFirstFileFoundAndReloadsWhenStale)
{
    // The process id keeps parallel runs apart, and the removal clears what an earlier process
    // with the same id may have left.
    auto root = fs::temp_directory_path() / ("fw-banned-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto base = root / "base", companion = root / "companion";
    fs::create_directories(base);
    fs::create_directories(companion);
    write_text(companion / "tu_cam.txt", "# mine\nKiếm Tiền\n\n  123  \r\n2589\nkiem tien\n");

    BannedWordCache cache;
    // The time is passed to load, so the test can move past the reload limit without sleeping.
    auto start = BannedWordCache::Clock::now();
    using std::chrono::milliseconds;
    // Duplicates stay in the list, in file order.
    std::vector<std::string> companion_words = { "kiem tien", "ie", "kiem tien" };
    EXPECT_EQ(*cache.load({ base, companion }, start), companion_words);

    write_text(base / "tu_cam.txt", "Bán Hàng\n");
    EXPECT_EQ(*cache.load({ base, companion }, start + milliseconds(30'000)), companion_words) << "30 s is still fresh";
    std::vector<std::string> base_words = { "ban hang" };
    // One millisecond past 30 seconds the files are looked for again. The base directory comes
    // first and now has a file, so the companion's words are replaced, not merged.
    auto later = start + milliseconds(30'001);
    EXPECT_EQ(*cache.load({ base, companion }, later), base_words);

    write_text(base / "tu_cam.txt", "\xff\xfe bad bytes\n");
    // An unreadable list still counts as the file found: the result is empty rather than the
    // companion's words.
    EXPECT_TRUE(cache.load({ base, companion }, later + milliseconds(30'001))->empty()) << "not UTF-8: no custom words";

    fs::remove(base / "tu_cam.txt");
    // This is 30,001 ms after the last reload, and with the base file gone the search reaches the
    // companion again.
    EXPECT_EQ(*cache.load({ base, companion }, later + milliseconds(60'002)), companion_words);
    fs::remove_all(root);
}

TEST(SanitizeViewerName, CleansOrFallsBack)
{
    // The second argument of the call is returned when too little is left ("a", "★★★") or the name
    // is toxic ("dm"). Repeats are squeezed regardless of case, full-width letters become ordinary
    // ones, and the 30-character name comes out as its first 26.
    const std::pair<const char*, const char*> cases[] = {
        { "[VIP] Ngọc ✨✨ Anh", "Ngọc Anh" },
        { "  Mai_Lan-99  ", "Mai_Lan-99" },
        { "Ｔｕấｎ", "Tuấn" },
        { "Heeeeello", "Heello" },
        { "ĐĐĐĐĐđ", "ĐĐ" },
        { "a", "Khách" },
        { "★★★", "Khách" },
        { "", "Khách" },
        { "dm", "Khách" },
        { "abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz" },
    };
    for (auto const& [name, clean] : cases)
        EXPECT_EQ(sanitize_viewer_name(name, "Khách"), clean) << name;
}
