/*
 * Drives the assist code from settings and viewer events to its results: fan books on disk,
 * rankings and their export, overlay data, and queues of sentences to speak. Tests of the Assist
 * fixture work on one state reached through with_assist_state, which is reset and given default
 * settings before each of them. Fan tests feed events in with count and then read the book, its
 * rankings or its file; reader tests go through process_live_event and look at the queue of a
 * line. Many results are compared as dumped text, so member order and number form count too.
 */
#include "assist/assist_settings.hpp"
#include "assist/fan_book.hpp"
#include "assist/fan_counts.hpp"
#include "assist/fan_rankings.hpp"
#include "assist/overlay_data.hpp"
#include "assist/reader_loop.hpp"
#include "assist/reader_queue.hpp"
#include "assist/reader_text.hpp"
#include "assist/reading_rules.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "test_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

// The local time of Việt Nam, set before anything asks for it.
const bool zone_ready = [] {
    ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
    ::tzset();
    // The lambda needs a result only so that it can run as the initialiser of a constant, ahead of
    // the test bodies.
    return true;
}();

// 2025-03-10 16:46:40 in UTC+7.
constexpr std::int64_t t0 = 1'741'600'000'000;

// Extra members are set last and so can replace the ones above: passing a name of "Lan" overrides
// "Mai".
Json event(std::string type, std::string key, std::int64_t at, Json extra = Json::object())
{
    Json value = Json::object();
    value["type"] = std::move(type);
    value["key"] = std::move(key);
    value["at"] = at;
    value["name"] = "Mai";
    for (auto& [name, member] : extra.items())
        value[name] = member;
    return value;
}

// The patch is laid over the defaults, not over the current settings, so a member it leaves out
// returns to its default. Nothing is cleaned on the way, which lets a test store values that
// settings_from_stored would drop.
void set_settings(const Json& patch)
{
    with_assist_state([&](AssistState& state) { state.settings = merge_json_defaults(assist_defaults(), patch); });
}

// Goes straight to record_fan_event, so reader rules and queues play no part. Events are counted
// although the default settings have fan "on" as false.
void count(std::string_view channel, const Json& value)
{
    std::string key = value["key"].get<std::string>();
    with_assist_state([&](AssistState& state) { record_fan_event(FanEventArgs { channel, value, key }, state); });
}

// Works before a save as well as after, because load_fan_book also gives the book held in the
// state with its unsaved changes.
std::string book_text(std::string_view channel)
{
    return with_assist_state([&](AssistState& state) { return fan_book_text(load_fan_book(state, channel)); });
}

// Each test's books are in a data folder of its own, with a state made anew.
class Assist : public ::testing::Test {
protected:
    // Members are constructed before SetUp runs, so the test's own data folder is already in place
    // when the state is reset.
    void SetUp() override
    {
        reset_assist_state_for_tests();
        set_settings(Json::object());
    }

    std::filesystem::path fans_folder() const { return root_.data() / "fans"; }

private:
    TestAppRoot root_;
};

// The dump fixes the order of members and the form of numbers: a rate of 1.0 in place of 1 would
// fail here.
TEST(AssistSettings, DefaultsInTheirOrder)
{
    EXPECT_EQ(assist_defaults().dump(),
              R"({"fan":{"on":false,"mode":"board","style":"gold","metric":"score","top":5,"title":"TOP FAN",)"
              R"("periods":["live"],"rotateSec":12,"avatar":true,"score":true,"tickerSpeed":"normal",)"
              R"("pos":{"board":{"x":0.04,"y":0.16,"w":0.44},"ticker":{"x":0,"y":0.1,"w":1},"row":{"x":0.03,"y":0.1,"w":0.94}},)"
              R"("rules":{"gift":10,"comment":2,"like":0.2,"follow":20,"share":10}},)"
              R"("reader":{"on":false,"engine":"google","voice":"","rate":1,"volume":1,)"
              R"("read":{"comment":true,"gift":true,"follow":true,"share":false,"join":false},"skipCommands":true,)"
              R"("tpl":{"comment":"{ten} nói {noidung}","gift":"Cảm ơn {ten} đã tặng {so} {qua}",)"
              R"("follow":"Cảm ơn {ten} đã theo dõi","share":"Cảm ơn {ten} đã chia sẻ","join":"Chào {ten}"},)"
              R"("minLen":2,"maxLen":80,"userGapSec":15,"maxWaitSec":20,"giftFrom":1,"prefix":"","banned":"","skipUsers":""},)"
              R"("safe":{"top":0.13,"bottom":0.2}})");
}

// The path is a JSON pointer into the cleaned settings. A null expected value marks the row that
// checks for dropped keys instead of comparing a member.
struct StoredCase {
    const char* stored;
    const char* path;
    const char* expected;
};

TEST(AssistSettings, StoredSettingsAreCleanedAtFirstUse)
{
    // Some members fall back as a whole: rules holding "chat" lose their gift value of 50 too, so
    // the default 10 comes out. In periods, "today" becomes "day", while "year" and the number 3
    // are dropped and the repeated "week" stays.
    const StoredCase cases[] = {
        { "5", "/fan/title", R"("TOP FAN")" },
        { "null", "/fan/periods", R"(["live"])" },
        { R"({"fan":{"title":"Fan cứng"}})", "/fan/title", R"("Fan cứng")" },
        { R"({"fan":{"pos":{"x":0.5,"y":0.5}}})", "/fan/pos/board", R"({"x":0.04,"y":0.16,"w":0.44})" },
        { R"({"fan":{"rules":{"chat":1,"gift":50}}})", "/fan/rules/gift", "10" },
        { R"({"reader":{"template":"x","on":true,"engine":"omni"}})", "/reader/engine", R"("google")" },
        { R"({"fan":{"periods":["today","week","year",3,"week"]}})", "/fan/periods", R"(["day","week","week"])" },
        { R"({"fan":{"periods":"live"}})", "/fan/periods", R"(["live"])" },
        { R"({"fan":3})", "/fan/mode", R"("board")" },
        { R"({"fan":{"__proto__":{"x":1},"constructor":1,"title":"A"}})", "/fan", nullptr },
    };
    for (const auto& c : cases) {
        Json settings = settings_from_stored(Json::parse(c.stored));
        if (c.expected)
            EXPECT_EQ(settings.at(Json::json_pointer(c.path)).dump(), c.expected) << c.stored;
        else
            EXPECT_FALSE(settings["fan"].contains("__proto__") || settings["fan"].contains("constructor")) << c.stored;
    }
    Json extra = settings_from_stored(Json::parse(R"({"extra":1,"fan":{}})"));
    std::vector<std::string> keys;
    for (auto& [key, value] : extra.items())
        keys.push_back(key);
    // An unknown top-level member survives but moves behind the known ones, even when it was
    // stored first.
    EXPECT_EQ(keys, (std::vector<std::string> { "fan", "reader", "safe", "extra" }));
}

TEST(AssistSettings, MergeReplacesArraysAndNullsAndDropsPrototypeKeys)
{
    // Unlike the cleaning of stored settings, the merge does not compare kinds: an array may
    // replace the object "safe", and null a title. Objects are merged member by member, so a new
    // gift template leaves the one for join alone.
    Json base = assist_defaults();
    Json merged = merge_json_defaults(
        base, Json::parse(R"({"safe":[1,2],"fan":{"title":null,"periods":["week","x"]},"reader":{"tpl":{"gift":"G"}},)"
                          R"("prototype":{"a":1},"__proto__":{"b":2}})"));
    EXPECT_EQ(merged["safe"].dump(), "[1,2]");
    EXPECT_TRUE(merged["fan"]["title"].is_null());
    EXPECT_EQ(merged["fan"]["periods"].dump(), R"(["week","x"])");
    EXPECT_EQ(merged["reader"]["tpl"]["gift"], "G");
    EXPECT_EQ(merged["reader"]["tpl"]["join"], "Chào {ten}");
    EXPECT_FALSE(merged.contains("prototype") || merged.contains("__proto__"));
    // A patch that is not an object is refused: a number and null both give no value.
    EXPECT_FALSE(assist_settings_set(Json(5)).has_value());
    EXPECT_FALSE(assist_settings_set(Json()).has_value());
}

TEST(FanBook, StemsAndRounding)
{
    // Stems become file names. Each replaced character gives one underscore, not one for each
    // byte: in "Cô Ba!" the ô, the space and the exclamation mark make three. The 70 letters are
    // cut to 60, and an empty channel gets a name of its own.
    const std::pair<const char*, const char*> stems[] = {
        { "Foo.Bar", "foo.bar" }, { "Cô Ba!", "c__ba_" }, { "", "_thu" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQR",
          "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh" },
    };
    for (const auto& [channel, stem] : stems)
        EXPECT_EQ(fan_book_stem(channel), stem) << channel;
    // Halves go up, so 2.25 gives 2.3. Whole results are stored as integers and dump without ".0",
    // which the book's text relies on.
    EXPECT_EQ(round_to_tenth(2.25).dump(), "2.3");
    EXPECT_EQ(round_to_tenth(0.04).dump(), "0");
    EXPECT_EQ(round_to_tenth(3.0).dump(), "3");
    EXPECT_EQ(round_to_tenth(0.2 + 0.2 + 0.2).dump(), "0.6");
    EXPECT_EQ(day_key(0), "1970-01-01");
}

TEST_F(Assist, ScriptedSessionGivesTheBookByteForByte)
{
    // With the default rules u1 gets 2 + 2 for comments and 20 for a follow, 24 in all. The
    // comment one second after the first adds to n.chat but earns nothing, and neither does the
    // second follow on the same day. u2 gets 15 * 0.2 = 3 for likes and 1 * 10 for the coin, 13 in
    // all. The join makes no record for u3 but still moves lastAt to t0 + 8000.
    Json session[] = {
        event("chat", "u1", t0, Json { { "uniqueId", "mai01" }, { "avatar", "http://a/1.jpg" } }),
        event("chat", "u1", t0 + 1000),
        event("chat", "u1", t0 + 3000),
        event("like", "u2", t0 + 4000, Json { { "count", 15 }, { "name", "Lan" } }),
        event("gift", "u2", t0 + 5000, Json { { "coins", 1 }, { "name", "Lan" } }),
        event("follow", "u1", t0 + 6000),
        event("follow", "u1", t0 + 7000),
        event("join", "u3", t0 + 8000),
    };
    for (const auto& value : session)
        count("Cô Ba!", value);
    EXPECT_EQ(book_text("Cô Ba!"),
              R"({"channel":"Cô Ba!","liveId":1,"lastAt":1741600008000,"users":{)"
              R"("u1":{"name":"Mai","uniqueId":"mai01","avatar":"http://a/1.jpg","first":1741600000000,)"
              R"("days":{"2025-03-10":{"s":24,"d":0,"l":0,"c":2}},"live":{"id":1,"s":24,"d":0,"l":0,"c":2},)"
              R"("n":{"chat":3,"like":0,"gift":0,"coins":0,"follow":2,"share":0},"t":{"chat":1741600003000,"follow":"2025-03-10"},)"
              R"("last":1741600007000},)"
              R"("u2":{"name":"Lan","uniqueId":null,"avatar":"","first":1741600004000,)"
              R"("days":{"2025-03-10":{"s":13,"d":1,"l":15,"c":0}},"live":{"id":1,"s":13,"d":1,"l":15,"c":0},)"
              R"("n":{"chat":0,"like":15,"gift":1,"coins":1,"follow":0,"share":0},"t":{},"last":1741600005000}}})");
    save_fan_book();
    // The file has to hold the same bytes as the text made from memory, under the stem and not the
    // channel name.
    EXPECT_EQ(read_whole_file(fans_folder() / "c__ba_.json").value(), book_text("Cô Ba!"));
}

TEST_F(Assist, LivesSharesAndTestEvents)
{
    // A gap of exactly 7,200,000 ms stays in the same live; one millisecond more starts the next,
    // so liveId ends at 2. Each gap is measured from the event before, and joins count as events
    // here.
    count("kenh", event("join", "u1", t0));
    count("kenh", event("join", "u1", t0 + 7'200'000));
    count("kenh", event("join", "u1", t0 + 2 * 7'200'000 + 1));
    // Six shares are counted but only five earn points: 5 * 10 = 50. The counter shareN stops at 5
    // while n.share goes on to 6.
    for (int share = 0; share < 6; ++share)
        count("kenh", event("share", "u1", t0 + 2 * 7'200'000 + 2 + share));
    Json book = Json::parse(book_text("kenh"));
    EXPECT_EQ(book["liveId"], 2);
    EXPECT_EQ(book["users"]["u1"]["n"]["share"], 6);
    EXPECT_EQ(book["users"]["u1"]["t"]["shareN"], 5);
    EXPECT_EQ(book["users"]["u1"]["live"]["s"], 50);
    // Events without a channel get a book too, saved under the stem for an empty name.
    count("", event("gift", "u9", t0, Json { { "coins", 2 } }));
    save_fan_book();
    EXPECT_TRUE(std::filesystem::exists(fans_folder() / "_thu.json"));
}

TEST_F(Assist, BooksWithAMarkLoadAndBrokenOnesAreKept)
{
    auto fans = fans_folder();
    std::filesystem::create_directories(fans);
    // The leading bytes are a UTF-8 byte order mark, which the loader has to skip before parsing.
    // User a has only zero counters and is dropped. The plain 12 stored for a day of user b
    // becomes a record with s 12 and zeros, and the liveId 4.0 gives way to 1.
    std::ofstream(fans / "marked.json") << "\xEF\xBB\xBF"
                                        << R"({"liveId":4.0,"lastAt":-5,"users":{"a":{"n":{"chat":0,"like":0}},)"
                                           R"("b":{"days":{"2025-03-10":12}},"c":{"n":{"chat":1}}}})";
    std::ofstream(fans / "broken.json") << "{not json";
    Json marked = Json::parse(book_text("marked"));
    EXPECT_EQ(marked["liveId"], 1);
    EXPECT_EQ(marked["lastAt"], -5);
    EXPECT_EQ(marked["users"].dump(), R"({"b":{"days":{"2025-03-10":{"s":12,"d":0,"l":0,"c":0}}},"c":{"n":{"chat":1}}})");
    EXPECT_EQ(Json::parse(book_text("broken"))["users"].size(), 0u);
    // Text that does not parse is kept under the added ".bad" ending while the book starts empty,
    // so a later save cannot cost the user the old contents.
    EXPECT_EQ(read_whole_file(fans / "broken.json.bad").value(), "{not json");
}

TEST_F(Assist, RankingsAndTheExport)
{
    // Names and the id are picked for the export: a leading = or @, a comma and quotes each need
    // treatment in a CSV cell.
    count("k", event("chat", "a", t0, Json { { "name", "=HYPERLINK(\"http://x\")" }, { "uniqueId", "@a" } }));
    count("k", event("gift", "b", t0, Json { { "coins", 3 }, { "name", "Bình, \"B\"" } }));
    count("k", event("like", "c", t0, Json { { "count", 2 } }));
    // Today's likes: the periods count back from now.
    count("k2", event("like", "e", now_ms(), Json { { "count", 1 } }));
    count("k2", event("like", "d", now_ms(), Json { { "count", 4 } }));
    Json board = with_assist_state([](AssistState& state) { return fan_board_rows(state, "k", "all", 10, "score"); });
    // Points come from the default rules: 3 coins * 10 = 30, one comment 2, and two likes 0.4,
    // which shows as 0. A viewer whose score shows as 0 is still listed.
    EXPECT_EQ(board.dump(), R"({"period":"all","label":"Từ trước tới nay","rows":[)"
                            R"({"key":"b","name":"Bình, \"B\"","avatar":"","score":30},)"
                            R"j({"key":"a","name":"=HYPERLINK(\"http://x\")","avatar":"","score":2},)j"
                            R"({"key":"c","name":"Mai","avatar":"","score":0}]})");
    // A limit of 0 still gives the leading row: d with 4 likes, but not e with 1.
    Json likes = with_assist_state([](AssistState& state) { return fan_board_rows(state, "k2", "week", 0, "likes"); });
    EXPECT_EQ(likes["rows"].dump(), R"([{"key":"d","name":"Mai","avatar":"","score":4}])");
    // An unknown period is not refused but leaves the label empty, whereas an empty period means
    // the whole history.
    EXPECT_NE(fan_ranking("k", "year").find("\"Điểm ()\""), std::string::npos);
    // Rows are joined by CRLF with none after the last, and inner quotes are doubled. A cell
    // starting with = or @ gets an apostrophe in front, so that a spreadsheet takes it as text and
    // not as a formula. A viewer without a uniqueId is listed by key.
    EXPECT_EQ(fan_ranking("k", ""),
              "\xEF\xBB\xBF"
              R"j("Hạng","Tên","ID","Điểm (Từ trước tới nay)","Bình luận","Tim","Quà","Xu","Theo dõi","Chia sẻ","Lần đầu","Lần cuối")j"
              "\r\n"
              R"("1","Bình, ""B""","b","30","0","0","1","3","0","0","16:46:40 10/03/2025","16:46:40 10/03/2025")"
              "\r\n"
              R"j("2","'=HYPERLINK(""http://x"")","'@a","2","1","0","0","0","0","0","16:46:40 10/03/2025","16:46:40 10/03/2025")j"
              "\r\n"
              R"("3","Mai","c","0","0","2","0","0","0","0","16:46:40 10/03/2025","16:46:40 10/03/2025")");
}

// The rankings the overlay asks for are kept beside the book and changed only where
// a viewer changed; at every step they must answer what a pass over the book answers.
TEST_F(Assist, KeptRankingsAnswerWhatAPassOverTheBookAnswers)
{
    constexpr std::int64_t day = 24 * 60 * 60 * 1000;
    const char* periods[] = { "live", "day", "week", "month", "all", "year" };
    const char* metrics[] = { "score", "diamonds", "comments", "likes" };
    // Compares both answers for 6 periods, 4 metrics and 3 limits, 72 pairs a call. "year" stands
    // for an unknown period, and 1000 is more than the number of viewers made here.
    auto agree = [&](const char* step) {
        with_assist_state([&](AssistState& state) {
            for (const char* period : periods)
                for (const char* metric : metrics)
                    for (std::uint64_t limit : { std::uint64_t(0), std::uint64_t(3), std::uint64_t(1000) }) {
                        Json kept = fan_board_rows(state, "k", period, limit, metric);
                        FanBook& book = load_fan_book(state, "k");
                        EXPECT_EQ(kept, rank_fan_users(book.users.entries(), book.live_id, period, limit, metric))
                            << step << " " << period << " " << metric << " " << limit;
                    }
        });
    };
    const char* types[] = { "chat", "like", "gift", "follow", "share", "join" };
    std::int64_t now = now_ms();
    // The remainders spread the events: 7 and 23 share no factor, so 23 events in a row reach 23
    // different viewers. Event 10 is a share by u1, since 70 % 23 = 1, dated one day back.
    auto some_events = [&](int from, int to) {
        for (int at = from; at < to; ++at) {
            // Viewers come back, on other days, with ties and with points that round to 0.
            Json extra = Json { { "count", at % 4 }, { "coins", at % 5 }, { "text", "xin chào" } };
            count("k", event(types[at % 6], "u" + std::to_string((at * 7) % 23), now - (at % 9) * day, extra));
            if (at % 10 == 0)
                agree("events");
        }
    };
    agree("empty book");
    some_events(0, 80);
    // A new live changes the "live" ranking for everyone at once, without an event from a viewer.
    start_new_live("k");
    agree("new live");
    some_events(80, 120);
    // A record changed by hand in place is looked at again too.
    with_assist_state([](AssistState& state) { (*load_fan_book(state, "k").users.find("u7"))["days"] = 5; });
    // The days of u7 are now a number instead of an object, and both ways must treat that alike.
    // The viewer is sure to exist, because event 1 is a like from u7.
    agree("hand-edited record");
    // Rankings kept from before the reset must not show viewers the book no longer has.
    reset_fan_book("k");
    agree("reset");
    some_events(120, 160);
    // Within one live and one day: only the viewers' own changes move the rankings.
    for (int at = 0; at < 60; ++at) {
        // Here the type is taken modulo 5, which leaves out joins, and the answers are compared
        // after each event instead of each tenth.
        Json extra = Json { { "count", at % 3 }, { "coins", at % 4 } };
        count("k", event(types[at % 5], "v" + std::to_string((at * 5) % 13), now + at, extra));
        agree("one live");
    }
}

TEST_F(Assist, OverlayDataFollowsTheFanSettings)
{
    // The overlay gets one flat pos, picked from the stored places by mode: here the one for
    // "board".
    EXPECT_EQ(build_overlay_data(Json::object()).dump(),
              R"({"safe":{"top":0.13,"bottom":0.2},"fan":{"on":false,"mode":"board","style":"gold","title":"TOP FAN",)"
              R"("avatar":true,"score":true,"metric":"score","tickerSpeed":"normal","pos":{"x":0.04,"y":0.16,"w":0.44},)"
              R"("rotateSec":12,"boards":[{"period":"live","label":"Buổi live này","rows":[]}]}})");
    // The number among the periods makes no board, so two remain. It reaches the overlay code
    // because set_settings does not clean.
    set_settings(Json::parse(R"({"fan":{"mode":"ticker","periods":["week",1,"day"],"top":3.0}})"));
    Json data = build_overlay_data(Json::object());
    EXPECT_EQ(data["fan"]["pos"].dump(), R"({"x":0,"y":0.1,"w":1})");
    EXPECT_EQ(data["fan"]["boards"].size(), 2u);
    // Even a "fan" that is no object must give usable data: pos is null and mode falls back to
    // "board".
    with_assist_state([](AssistState& state) { state.settings["fan"] = 3; });
    data = build_overlay_data(Json::object());
    EXPECT_TRUE(data["fan"]["pos"].is_null());
    EXPECT_EQ(data["fan"]["mode"], "board");
}

TEST(ReaderText, CommentsAreCleanedForSpeech)
{
    // Long runs of a letter shrink to one, as in "đẹppppp", while "kk" and "Kkk" have a reading of
    // their own. Links and emoji leave nothing, so a comment can come out empty. Braces are
    // removed, which keeps a comment from bringing in a template placeholder.
    const std::pair<const char*, const char*> cases[] = {
        { "kkkkk", "không" },
        { "kk", "ka ka" },
        { "Kkk", "ka ka" },
        { "đẹppppp quá", "đẹp quá" },
        { "HAHA", "ha ha" },
        { "hahaha", "hahaha" },
        { "ok!!!", "ô kê" },
        { "😀🎉 https://x.vn/a www.b.c", "" },
        { "giá #1 [x] $5", "giá 1 x 5" },
        { "mn ơi, dc ko?", "mọi người ơi, được không" },
        { "{so} và {qua}", "so và qua" },
    };
    for (const auto& [text, cleaned] : cases)
        EXPECT_EQ(clean_comment_text(text), cleaned) << text;
    // The space left by an empty name is trimmed.
    EXPECT_EQ(fill_reader_template("Chào {ten}", Json::object(), ""), "Chào");
    // The name goes in before the count, so a {so} inside the name is filled as well. A count of
    // 2.5 is not whole and becomes 1, and an empty gift name becomes "quà".
    EXPECT_EQ(fill_reader_template("Cảm ơn {ten} đã tặng {so} {qua}",
                                   Json::parse(R"({"name":"A {so}","count":2.5,"giftName":""})"), ""),
              "Cảm ơn A 1 đã tặng 1 quà");
}

// The reader member is a patch laid over a reader that is switched on. The queued texts are listed
// from the front of the queue.
struct ReadCase {
    const char* name;
    const char* reader;
    std::vector<Json> events;
    std::vector<std::string> queued;
};

TEST_F(Assist, ReadingRulesInTheirOrder)
{
    // Events made here share the time t0, so two from one viewer fall within the gap between
    // readings.
    auto chat = [](const char* key, const char* text, Json extra = Json::object()) {
        Json value = event("chat", key, t0, extra);
        value["text"] = text;
        return value;
    };
    // Gifts, follows and shares each go to the very front, so the latest comes first and comments
    // wait behind. A join is left out once three items wait, as j3 shows, and an anonymous one is
    // not greeted. Lengths count characters, not bytes: a maxLen of 6 leaves "mười t". Banned
    // words are trimmed, compared without case and found inside longer words, so " Ngu " stops
    // "nguyên văn". Skipped users match with case, blanks and leading @ signs ignored.
    const ReadCase cases[] = {
        { "reader off reads nothing", R"({"on":false})", { chat("a", "xin chào") }, {} },
        { "likes are never read", R"({})", { event("like", "a", t0) }, {} },
        { "no key, nothing", R"({})", { Json { { "type", "chat" }, { "text", "xin chào" } } }, {} },
        { "priority items first, last first", R"({"read":{"share":true}})",
          { chat("a", "xin chào"), event("gift", "b", t0, Json { { "coins", 1 }, { "giftName", "Rose" } }),
            event("follow", "c", t0), event("share", "d", t0) },
          { "Cảm ơn Mai đã chia sẻ", "Cảm ơn Mai đã theo dõi", "Cảm ơn Mai đã tặng 1 Rose", "Mai nói xin chào" } },
        { "gifts below giftFrom", R"({})", { event("gift", "b", t0, Json { { "coins", 0.5 } }) }, {} },
        { "joins only when few wait", R"({"read":{"join":true}})",
          { event("join", "j1", t0), event("join", "j2", t0, Json { { "anon", true } }), chat("a", "một hai ba"),
            chat("b", "bốn năm sáu"), event("join", "j3", t0) },
          { "Chào Mai", "Mai nói một hai ba", "Mai nói bốn năm sáu" } },
        { "skip users", R"({"skipUsers":" @@MAI ,@ Lan"})", { chat("a", "xin chào") }, {} },
        { "prefix", R"({"prefix":"!"})", { chat("a", "!  hai từ"), chat("b", "hai từ khác") }, { "Mai nói hai từ" } },
        { "game replies", R"({})",
          { chat("a", "12"), chat("b", "ĐỎ"), chat("c", "ab"), chat("d", "1234"), chat("e", "abc") },
          { "Mai nói 1234", "Mai nói abc" } },
        { "game replies read when asked", R"({"skipCommands":false})", { chat("a", "12") }, { "Mai nói 12" } },
        { "banned words and cuts", R"({"banned":" Ngu ","maxLen":6})",
          { chat("a", "nguyên văn"), chat("b", "mười tám ký tự đây") }, { "Mai nói mười t" } },
        { "per-viewer gap and duplicates", R"({})",
          { chat("a", "lần một"), chat("a", "lần hai"), chat("b", "LẦN MỘT") }, { "Mai nói lần một" } },
        { "minLen", R"({"minLen":3.5})", { chat("a", "a"), chat("b", "xy w") }, { "Mai nói xy w" } },
    };
    for (const auto& c : cases) {
        // Recent texts and viewers are remembered in the state, so without a reset one row would
        // silence comments in the next.
        reset_assist_state_for_tests();
        Json patch = Json::object();
        patch["reader"] = merge_json_defaults(Json::parse(R"({"on":true})"), Json::parse(c.reader));
        set_settings(patch);
        // The id picks the queue, the same 1 that reader_queue_of is asked for below.
        Json line = Json::parse(R"({"id":1,"channel":"k"})");
        for (const auto& value : c.events)
            process_live_event(line, value);
        std::vector<std::string> queued = with_assist_state([](AssistState& state) {
            std::vector<std::string> texts;
            for (const auto& item : reader_queue_of(state, 1).items)
                texts.push_back(item.text);
            return texts;
        });
        EXPECT_EQ(queued, c.queued) << c.name;
    }
}

TEST_F(Assist, TheQueueCapAndTheWaitLimit)
{
    Json patch = Json::parse(R"({"reader":{"on":true,"userGapSec":0}})");
    set_settings(patch);
    Json line = Json::parse(R"({"id":2})");
    process_live_event(line, event("gift", "g", t0, Json { { "coins", 5 } }));
    // One gift and 31 comments make 32 items for a cap of 30. The two at the front go, the gift
    // and "câu số 0", so being a priority item does not protect from the cap.
    for (int n = 0; n < 31; ++n) {
        Json value = event("chat", "v" + std::to_string(n), t0);
        value["text"] = "câu số " + std::to_string(n);
        process_live_event(line, value);
    }
    EXPECT_EQ(reader_queue_info(2)["queue"], 30);
    auto now = now_ms();
    with_assist_state([now](AssistState& state) {
        auto& queue = reader_queue_of(state, 2);
        EXPECT_EQ(queue.items.front().text, "Mai nói câu số 1");
        // With maxWaitSec at 20, an item that waited exactly 20000 ms is still read and one at
        // 20001 is dropped. The pushed gift is far older but stays, as its last member is true.
        // That leaves 31 - 1 taken - 1 dropped = 29.
        queue.items.front().queued_at = now - 20000;
        queue.items[1].queued_at = now - 20001;
        queue.items.push_back({ "quà cũ", now - 99999, true });
        auto taken = take_reader_items(state, now);
        // A failed ASSERT_EQ leaves only the lambda, so the checks after it still run.
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].second, "Mai nói câu số 1");
        EXPECT_EQ(queue.items.size(), 29u);
        // While one sentence is being read, the line hands out no other.
        EXPECT_TRUE(take_reader_items(state, now).empty());
    });
    EXPECT_EQ(reader_queue_info(2)["now"], "Mai nói câu số 1");
    clear_reader_queue(2);
    // Clearing drops what waits but not the sentence now being read.
    EXPECT_EQ(reader_queue_info(2).dump(), R"({"now":"Mai nói câu số 1","queue":0})");
}

TEST(ReaderLog, FailedReadingsAreLogged)
{
    // Sixty letters, so that the cut to 40 in the log line shows. The time is cut to whole seconds
    // as well: 3700 ms gives 3s.
    std::string text(60, 'a');
    EXPECT_EQ(reader_failure_line(3, text, Json::parse(R"({"ok":false})"), 3700),
              "[Đọc bình luận] Line 3: không phát được (không rõ, 3s) — \"" + std::string(40, 'a') + "\"");
    // An error text takes the place of the whole reason, and no time is added.
    EXPECT_EQ(reader_failure_line(3, "xin", std::unexpected(std::string("hỏng")), 0),
              "[Đọc bình luận] Line 3: hỏng — \"xin\"");
    // No line is made for a reading that was skipped on purpose or went well.
    EXPECT_FALSE(reader_failure_line(3, "xin", Json::parse(R"({"skipped":true})"), 0));
    EXPECT_FALSE(reader_failure_line(3, "xin", Json::parse(R"({"ok":true})"), 0));
}

}

namespace {

TEST_F(Assist, AMarkedBookIsDueOnceItsFirstUnsavedChangeIsOldEnough)
{
    using namespace std::chrono_literals;
    // The caller gives the time to compare with, so the test can look ahead by seconds without
    // waiting.
    auto due_after = [](std::chrono::steady_clock::time_point at, std::chrono::milliseconds longest) {
        return with_assist_state([&](AssistState& state) { return fan_books_due(state, at, longest); });
    };
    auto now = std::chrono::steady_clock::now();
    // Even a wait of 0 ms makes nothing due without a marked book.
    EXPECT_FALSE(due_after(now, 0ms)) << "nothing marked";
    count("k", event("chat", "a", t0, Json { { "text", "x" } }));
    // Taken between the two changes, so the mark of the first is no later than this. Had the
    // second change moved the mark past it, the check at first + 4200ms would find the book too
    // young.
    auto first = std::chrono::steady_clock::now();
    // Later changes do not move the time: a stream of events is written all the same.
    count("k", event("chat", "a", t0 + 1000, Json { { "text", "y" } }));
    EXPECT_FALSE(due_after(first - 1ms, 4200ms));
    EXPECT_TRUE(due_after(first + 4200ms, 4200ms));
    save_fan_book();
    EXPECT_FALSE(due_after(first + 60s, 4200ms)) << "the save took every mark";
    EXPECT_TRUE(read_whole_file(fans_folder() / "k.json").has_value());
}

// There is no call to save_fan_book here, so the file can only come from the two calls themselves.
// A reset drops the users but keeps the channel, the new liveId 2 and lastAt.
TEST_F(Assist, NewLiveAndResetSaveAtOnce)
{
    count("k", event("chat", "a", t0, Json { { "text", "x" } }));
    EXPECT_EQ(start_new_live("k"), 2);
    EXPECT_EQ(reset_fan_book("k"), true);
    EXPECT_EQ(read_whole_file(fans_folder() / "k.json").value(),
              R"({"channel":"k","liveId":2,"lastAt":1741600000000,"users":{}})");
}

}
