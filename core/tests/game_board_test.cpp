/*
 * Exercises a board of coins credited per viewer, the core state saved around it, and what a game
 * starts from: stage info, script state and music settings. Boards are filled through add and read
 * back through find, entries or top_json, while the saved form goes out as text and comes back
 * through from_saved or read_core_state. Tests that touch the disk work in a temp folder named
 * with the process id, which they remove as their last use of it. Much JSON is compared as dumped
 * text, so key order and number form are part of what is checked.
 */
#include "game/coin_board.hpp"
#include "game/core_state.hpp"
#include "game/music_settings.hpp"
#include "game/stage_info.hpp"
#include "base/file_reader.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(CoinBoard, CreditsAndKeys)
{
    // One credit on a fresh board: coins is what add receives, added is the score it must leave.
    struct Case {
        double coins;
        double added;
    };
    // Zero, negative and NaN amounts count as one coin. The others round to the nearest whole
    // number, halves upwards, so 2.5 gives 3 and 2.4 gives 2.
    const Case cases[] = { { 0, 1 }, { -5, 1 }, { std::nan(""), 1 }, { 2.5, 3 }, { 2.4, 2 }, { -2.5, 1 }, { 7, 7 } };
    for (auto const& c : cases) {
        CoinBoard board;
        board.add("k", "", "", c.coins, 1);
        EXPECT_EQ(board.find("k")->score, c.added) << c.coins;
    }
    CoinBoard board;
    // With no key the name serves as the key, so the first two calls meet in one entry: 1 + 1 = 2,
    // and the second call's avatar fills the blank.
    board.add("", "An", "", 1, 10);
    board.add("", "An", "pic", 1, 20);
    board.add("", "", "", 1, 30);
    ASSERT_EQ(board.entries().size(), 2u); // An, and the empty key of the third call
    EXPECT_EQ(board.find("An")->score, 2);
    EXPECT_EQ(board.find("An")->avatar, "pic");
    // An empty name must not wipe the stored one, while the time does move on to 40.
    board.add("An", "", "", 1, 40);
    EXPECT_EQ(board.find("An")->name, "An");
    EXPECT_EQ(board.find("An")->at, 40);

    // 39 letters plus one three-byte letter make 40 characters, where a key is cut. The final a
    // and b fall away, so both calls credit the same entry.
    std::string shared(39, 'x');
    board.add(shared + "ệa", "one", "", 1, 1);
    board.add(shared + "ệb", "two", "", 1, 1);
    auto* cut = board.find(shared + "ệ");
    ASSERT_NE(cut, nullptr); // cut on the whole character
    EXPECT_EQ(cut->score, 2);
    // The lone lead byte at the end is past the limit of two and must not leak into the result.
    EXPECT_EQ(first_characters("ab\xC3", 2), "ab");
    // Bytes that can't start a UTF-8 character count as one each, so two of them use up the limit
    // and z is left out.
    EXPECT_EQ(first_characters("\xFF\xFFz", 2), "\xFF\xFF");
}

TEST(CoinBoard, TopOrderAndForms)
{
    CoinBoard board;
    // early beats late at the same score because 900 is before 1000. tie1 and tie2 match in time
    // as well, so they keep the order in which they were added.
    board.add("late", "L", "", 5, 1000);
    board.add("early", "E", "", 5, 900);
    board.add("big", "B", "", 9, 2000);
    board.add("tie1", "T", "", 2, 50);
    board.add("tie2", "T", "", 2, 50);
    EXPECT_EQ(board.top_json(0).dump(), "[]");
    // A count larger than the board gives the whole board instead of failing.
    auto top = board.top_json(99);
    std::vector<std::string> keys;
    for (auto const& e : top)
        keys.push_back(e["key"].get<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string> { "big", "early", "late", "tie1", "tie2" }));
    EXPECT_EQ(board.top_json(1).dump(), R"([{"key":"big","name":"B","avatar":"","score":9,"at":2000}])");

    CoinBoard many;
    // The times run from 0 to 99 without repeats, so the strict time comparison below has no ties
    // to excuse. Score 6 goes to 14 viewers (6, 13, ... 97), so the top twenty also reaches into
    // score 5.
    for (int i = 0; i < 100; ++i)
        many.add("v" + std::to_string(i), "", "", i % 7, i);
    auto twenty = many.top_json(snapshot_board_size);
    ASSERT_EQ(twenty.size(), 20u);
    for (std::size_t i = 1; i < twenty.size(); ++i) {
        auto a = twenty[i - 1]["score"].get<double>(), b = twenty[i]["score"].get<double>();
        EXPECT_TRUE(a > b || (a == b && twenty[i - 1]["at"].get<std::int64_t>() < twenty[i]["at"].get<std::int64_t>()));
    }

    // The ranking is kept as entries are credited, read back and credited again: after
    // every step it lists what a stable sort of the whole board lists.
    auto sorted_keys = [](const CoinBoard& board, std::size_t count) {
        // Plain auto takes a copy, so sorting here can't disturb the board under test.
        auto entries = board.entries();
        // The sort has to be stable: entries equal in both score and time must stay in board
        // order, as the ranking promises.
        std::stable_sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) {
            return a.score > b.score || (a.score == b.score && a.at < b.at);
        });
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < std::min(count, entries.size()); ++i)
            keys.push_back(entries[i].key);
        return keys;
    };
    auto listed_keys = [](const Json& listed) {
        std::vector<std::string> keys;
        for (auto const& e : listed)
            keys.push_back(e["key"].get<std::string>());
        return keys;
    };
    CoinBoard kept;
    // A fixed seed replays the same steps on every run, and unsigned overflow simply wraps.
    // Separate bit ranges pick one of 60 viewers, 0 to 3 coins and a time below 50, so repeated
    // viewers, ties and times that go backwards are all common.
    unsigned seed = 7;
    for (int step = 0; step < 600; ++step) {
        seed = seed * 1103515245u + 12345u;
        auto viewer = "k" + std::to_string((seed >> 8) % 60);
        kept.add(viewer, "", "", static_cast<double>((seed >> 16) % 4), (seed >> 4) % 50);
        // Halfway through, the board is swapped for one read from its own saved text, so the later
        // steps credit a ranking that was rebuilt by reading.
        if (step == 300) {
            std::string saved;
            kept.append_saved_json(saved);
            kept = CoinBoard::from_saved(Json::parse(saved));
        }
        ASSERT_EQ(listed_keys(kept.top_json(snapshot_board_size)), sorted_keys(kept, snapshot_board_size)) << step;
    }
    // 1000 is more than the 60 possible viewers, so this compares the full ranking and not just
    // its top.
    EXPECT_EQ(listed_keys(kept.top_json(1000)), sorted_keys(kept, 1000));
    // Clearing has to empty the ranking too, or old keys would show up beside the new one.
    kept.clear();
    EXPECT_EQ(kept.top_json(5).dump(), "[]");
    kept.add("again", "", "", 1, 1);
    EXPECT_EQ(listed_keys(kept.top_json(5)), std::vector<std::string> { "again" });
}

TEST(CoinBoard, SavedFormAndReading)
{
    CoinBoard board;
    board.add("u1", "An", "", 12, 5000);
    // The 2.4 is rounded when it is credited, which is why the saved text holds 2.
    board.add("u2", "Bé", "a.png", 2.4, 7);
    Json donors = Json::parse(R"({"u1": 2})");
    auto text = core_state_text(board, "room", donors, Json::parse(R"([{"id":"e1"}])"));
    EXPECT_EQ(text, R"({"board":{"u1":{"key":"u1","name":"An","avatar":"","score":12,"at":5000},"u2":{"key":"u2","name":"Bé","avatar":"a.png","score":2,"at":7}},"boardRoomId":"room","donors":{"u1":2},"recentEvents":[{"id":"e1"}]})");

    // Reading is lenient per field: a bad value turns into zero or empty text, and even the bare 5
    // under d still yields an entry. The outer key wins over the inner one.
    auto read = CoinBoard::from_saved(Json::parse(R"({
        "a": {"key": "other", "name": "A", "score": -3, "at": 1.5},
        "b": {"score": "7", "at": -5},
        "c": {"score": "abc", "at": "5000"},
        "d": 5,
        "e": {"score": 2.5, "at": 9223372036854775807}})"));
    ASSERT_EQ(read.entries().size(), 5u);
    EXPECT_EQ(read.entries()[0].key, "a");
    EXPECT_EQ(read.entries()[0].score, 0);
    EXPECT_EQ(read.entries()[0].at, 0);
    // A score written as text is parsed, but a time written as text is not: "5000" under c reads
    // as 0.
    EXPECT_EQ(read.entries()[1].score, 7);
    EXPECT_EQ(read.entries()[1].at, -5);
    EXPECT_EQ(read.entries()[2].score, 0);
    EXPECT_EQ(read.entries()[2].at, 0);
    EXPECT_EQ(read.entries()[3].name, "");
    // Rounding belongs to add, so a saved 2.5 comes back untouched.
    EXPECT_EQ(read.entries()[4].score, 2.5);
    EXPECT_EQ(read.entries()[4].at, 9223372036854775807);
    // Found by key after reading too.
    read.add("b", "", "", 1, 1);
    // The 7 that was read plus the 1 just credited make 8, which lifts b over the 2.5 of e to the
    // top.
    EXPECT_EQ(read.find("b")->score, 8);
    EXPECT_EQ(read.top_json(1)[0]["score"], 8);
}

TEST(CoinBoard, CoreStateFileTypesAndDonors)
{
    auto folder = fs::temp_directory_path() / ("fw-core-state-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // The file opens with a UTF-8 byte order mark and gives each known field the wrong type, so
    // each one falls back to its own empty form. The unnamed stream closes at the semicolon, so
    // the text is on disk before it is read.
    std::ofstream(folder / "core-state.json") << "\xEF\xBB\xBF" << R"({"board": [1], "boardRoomId": 0, "donors": "x", "recentEvents": {}, "extra": 1})";
    auto state = read_core_state(folder / "core-state.json");
    EXPECT_TRUE(state.board.empty());
    EXPECT_EQ(state.board_room_id, "");
    EXPECT_EQ(state.donors, Json::object());
    EXPECT_EQ(state.recent_events, Json::array());
    std::ofstream(folder / "core-state.json", std::ios::trunc) << R"({"board": {"k": {"score": 4}}, "boardRoomId": 7123})";
    state = read_core_state(folder / "core-state.json");
    EXPECT_EQ(state.board.find("k")->score, 4);
    // A room id stored as a number turns into text, whereas the 0 above gave an empty id.
    EXPECT_EQ(state.board_room_id, "7123");
    fs::remove_all(folder);

    // An empty key marks nobody. The text 2.7 ends at 3 with its fraction dropped, the array under
    // b counts as 0 before its mark, and c starts from nothing and is marked three times.
    Json donors = Json::parse(R"({"a": "2.7", "b": [1]})");
    mark_donor(donors, "");
    mark_donor(donors, "a");
    mark_donor(donors, "b");
    mark_donor(donors, "c");
    mark_donor(donors, "c");
    mark_donor(donors, "c");
    EXPECT_EQ(donors.dump(), R"({"a":3,"b":1,"c":3})");
}

TEST(GameStart, StageInfoStateAndMusic)
{
    auto folder = fs::temp_directory_path() / ("fw-stage-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto info = build_stage_info("g", Json::parse(R"({"name": "G", "rulesFile": "/x/rules.js"})"), "/games/g", folder);
    // rulesFile is taken out of the metadata, and the state file is placed inside the data folder.
    EXPECT_EQ(info.dump(), R"({"id":"g","dir":"/games/g","dataDir":")" + folder.string() + R"(","meta":{"name":"G"},"stateFile":")" + (folder / "state.json").string() + "\"}");

    Json defaults = Json::parse(R"({"a": 1, "b": 2})");
    EXPECT_EQ(initial_script_state(defaults, folder / "state.json"), defaults);
    // Saved values win over defaults: b becomes 5, a keeps its default 1, and c is added after
    // them.
    std::ofstream(folder / "state.json") << R"({"b": 5, "c": 6})";
    EXPECT_EQ(initial_script_state(defaults, folder / "state.json").dump(), R"({"a":1,"b":5,"c":6})");
    // Defaults that aren't an object count as none, so only the saved values remain.
    EXPECT_EQ(initial_script_state(Json::array(), folder / "state.json").dump(), R"({"b":5,"c":6})");
    std::ofstream(folder / "state.json", std::ios::trunc) << "[1]";
    EXPECT_EQ(initial_script_state(defaults, folder / "state.json"), defaults);

    EXPECT_EQ(read_music_settings(folder / "none.json").dump(), R"({"on":true,"vol":60,"shuffle":true,"duck":25,"ytVol":60})");
    EXPECT_EQ(music_status_from(default_music_settings(), Json::parse(R"(["/_music/a.mp3"])")).dump(),
        R"({"shared":true,"playing":true,"on":true,"vol":60,"duck":25,"ytVol":60,"shuffle":true,"files":["/_music/a.mp3"]})");
    // The fallbacks differ by field: a null duck and a missing ytVol get their defaults, but a
    // missing vol or shuffle is passed on as null.
    EXPECT_EQ(music_status_from(Json::parse(R"({"on": false, "duck": null})"), Json::parse(R"(["x"])")).dump(),
        R"({"shared":true,"playing":false,"on":false,"vol":null,"duck":25,"ytVol":60,"shuffle":null,"files":["x"]})");
    // Playing needs files as well as the switch, so an empty list means not playing.
    EXPECT_EQ(music_status_from(default_music_settings(), Json::array())["playing"], false);
    fs::remove_all(folder);
}

TEST(GameStart, ASavedFileThatCannotBeReadIsKeptBesideItself)
{
    // place puts something at the state path, and kept tells whether a copy of it must appear
    // beside it.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place;
        bool kept;
    };
    // The content is captured by value because the returned function runs long after this call has
    // ended.
    auto text = [](std::string content) { return [content](const fs::path& file) { std::ofstream(file) << content; }; };
    // A copy is expected only for a regular file whose content isn't a readable JSON object.
    const Case cases[] = {
        { "missing", [](const fs::path&) {}, false },
        { "a folder", [](const fs::path& file) { fs::create_directory(file); }, false },
        // Copying a fifo would wait for a writer for good.
        { "a fifo", [](const fs::path& file) { ::mkfifo(file.c_str(), 0600); }, false },
        { "an object", text(R"({"b": 5})"), false },
        { "cut short", text(R"({"b": 5, "c)"), true },
        { "another kind", text("[1]"), true },
        { "empty", text(""), true },
        { "not UTF-8", text("{\"b\": \"\xFF\"}"), true },
    };
    auto folder = fs::temp_directory_path() / ("fw-damaged-" + std::to_string(::getpid()));
    for (auto const& c : cases) {
        // Each case starts from an empty folder, otherwise an earlier copy or fifo would be
        // counted again.
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto file = folder / "state.json";
        c.place(file);
        std::string before;
        // Reading is limited to regular files, since opening the fifo here would block the test
        // itself.
        if (fs::is_regular_file(file))
            before = read_whole_file(file).value_or("?");
        // The returned state doesn't matter here, only what the call leaves in the folder.
        initial_script_state(Json::object(), file);
        std::vector<fs::path> copies;
        for (auto const& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("state.json.hong-"))
                copies.push_back(entry.path());
        // This has to stop the test on a wrong count, because copies[0] is read next.
        ASSERT_EQ(copies.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept)
            EXPECT_EQ(read_whole_file(copies[0]), before) << c.what;
    }
    fs::remove_all(folder);
}
