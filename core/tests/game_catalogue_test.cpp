/*
 * Exercises how games are listed from two roots, a games folder and a catalog folder, as JSON
 * entries, how one is found by id, and how a signature is made from a game's files. Each test
 * builds its own tree with Folders, writes manifests and rules files into it, and only then lists
 * it. The checks cover which folders become games, which manifest values survive, and where the
 * rules file comes from.
 */
#include "game/catalogue.hpp"
#include "game/game_file_reads.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A temporary tree that belongs to one test. Its destructor also runs when a failed ASSERT leaves
// the test early, so nothing stays on disk.
struct Folders {
    Folders()
    {
        root = fs::temp_directory_path() / ("fw-catalogue-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        // Process ids get reused, so leftovers from a run that was killed could sit under the same
        // name.
        fs::remove_all(root);
        fs::create_directories(games());
        fs::create_directories(catalog());
    }
    ~Folders() { fs::remove_all(root); }
    fs::path games() const { return root / "games"; }
    fs::path catalog() const { return root / "data" / "catalog"; }
    // Creates the parent folders first, so writing a game's first file also creates the game's
    // folder.
    void write(const fs::path& path, const std::string& text) const
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The ids in the order the listing gives them, which is what the ordering test compares.
    std::vector<std::string> ids() const
    {
        std::vector<std::string> out;
        for (auto const& entry : list_games_in(games(), catalog()))
            out.push_back(entry["id"].get<std::string>());
        return out;
    }
    fs::path root;
    // Shared by the objects of one process, so each gets its own root.
    static inline int count = 0;
};

} // namespace

TEST(GameCatalogue, OrderRuleThenIdBytes)
{
    Folders f;
    struct Case {
        const char* id;
        const char* manifest;
    };
    // Text holding a number counts as that number. A missing, zero or non-numeric order takes one
    // common rank between 2 and 100: were it 100 itself, hundred would sort by id ahead of none.
    // Upper leads its group because capitals have lower byte values than small letters.
    const Case cases[] = {
        { "one", R"({"order": 1})" }, { "zero", R"({"order": 0})" }, { "none", "{}" }, { "hundred", R"({"order": 100})" },
        { "two", R"({"order": "2"})" }, { "neg", R"({"order": -5})" }, { "word", R"({"order": "abc"})" }, { "Upper", "{}" },
    };
    for (auto const& c : cases) {
        f.write(f.games() / c.id / "game.json", c.manifest);
        f.write(f.games() / c.id / "rules.js", "export default {};");
    }
    EXPECT_EQ(f.ids(), (std::vector<std::string> { "neg", "one", "two", "Upper", "none", "word", "zero", "hundred" }));
}

TEST(GameCatalogue, DefaultsSkipsAndCatalog)
{
    Folders f;
    // In the games folder rules.js alone is enough, so bare is listed purely from defaults.
    f.write(f.games() / "bare" / "rules.js", "");
    // Has its rules file and is still expected to be left out of the list.
    f.write(f.games() / "quill-tool" / "rules.js", "");
    // A games folder without rules hides the complete catalog game of the same id, so norules is
    // missing from the result.
    f.write(f.games() / "norules" / "game.json", "{}");
    f.write(f.catalog() / "norules" / "game.json", "{}");
    f.write(f.catalog() / "norules" / "rules.js", "");
    // A catalog game needs its manifest too, unlike one in the games folder.
    f.write(f.catalog() / "nomanifest" / "rules.js", "");
    // The folder decides id and rulesFile, whatever the manifest claims, and a false music gives
    // way to the default page. The name is kept.
    f.write(f.catalog() / "shop" / "game.json", R"({"id": "other", "rulesFile": "x", "music": false, "name": "Cửa hàng"})");
    f.write(f.catalog() / "shop" / "rules.js", "");
    f.write(f.games() / "arr" / "game.json", "[1,2]");
    f.write(f.games() / "arr" / "rules.js", "");
    f.write(f.games() / "own" / "game.json", R"({"music": true})");
    f.write(f.games() / "own" / "rules.js", "");
    fs::create_directories(f.root / "elsewhere");
    f.write(f.root / "elsewhere" / "rules.js", "");
    // A linked folder isn't followed, even though its target holds a rules file.
    fs::create_directory_symlink(f.root / "elsewhere", f.games() / "linked");

    auto games = list_games_in(f.games(), f.catalog());
    ASSERT_EQ(games.size(), 4u);
    std::map<std::string, Json> by_id;
    for (auto& g : games)
        by_id[g["id"].get<std::string>()] = g;
    // Checked before the lookups below, because operator[] on the map would quietly insert a null
    // entry for a missing id.
    ASSERT_TRUE(by_id.contains("bare") && by_id.contains("shop") && by_id.contains("arr") && by_id.contains("own"));
    auto const& bare = by_id["bare"];
    std::vector<std::string> keys;
    for (auto const& [key, value] : bare.items())
        keys.push_back(key);
    // The order of the keys is checked as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string> { "name", "description", "icon", "music", "id", "rulesFile" }));
    EXPECT_EQ(bare["icon"], "🎮");
    EXPECT_EQ(bare["music"], "_music.html");
    EXPECT_EQ(bare["rulesFile"], (f.games() / "bare" / "rules.js").string());
    // An array as manifest counts as no manifest, leaving the same six default keys as bare.
    EXPECT_EQ(by_id["arr"].size(), 6u);
    EXPECT_EQ(by_id["own"]["music"], true);
    auto const& shop = by_id["shop"];
    EXPECT_EQ(shop["id"], "shop");
    EXPECT_EQ(shop["rulesFile"], (f.catalog() / "shop" / "rules.js").string());
    EXPECT_EQ(shop["music"], "_music.html");
    EXPECT_EQ(shop["fromCatalog"], true);
    EXPECT_EQ(shop["name"], "Cửa hàng");
}

TEST(GameCatalogue, RulesBorrowing)
{
    Folders f;
    f.write(f.games() / "base" / "game.json", R"({"config": [{"key": "a"}], "voice": {"gapSec": 3}})");
    f.write(f.games() / "base" / "rules.js", "");
    f.write(f.catalog() / "far" / "game.json", R"({"config": []})");
    f.write(f.catalog() / "far" / "rules.js", "");
    // rules_in and lender together name the folder whose rules.js the entry must point to.
    struct Case {
        const char* id;
        const char* manifest;
        bool listed;
        const char* rules_in; // "games" or "catalog"
        const char* lender;
    };
    // The lender is looked for in both roots. A name with dots and a slash, a name with a space, a
    // number and an unknown id all leave the borrower unlisted.
    const Case cases[] = {
        { "skin", R"({"rules": "base"})", true, "games", "base" },
        { "skin2", R"({"rules": "base", "voice": null})", true, "games", "base" },
        { "skin3", R"({"rules": "far"})", true, "catalog", "far" },
        { "dotted", R"({"rules": "../base"})", false, "", "" },
        { "spaced", R"({"rules": "ba se"})", false, "", "" },
        { "number", R"({"rules": 5})", false, "", "" },
        { "gone", R"({"rules": "missing"})", false, "", "" },
    };
    // Only manifests are written, so a listed entry can have got its rules file only from the
    // lender.
    for (auto const& c : cases)
        f.write(f.games() / c.id / "game.json", c.manifest);
    auto games = list_games_in(f.games(), f.catalog());
    for (auto const& c : cases) {
        auto entry = find_game(games, c.id);
        ASSERT_EQ(entry.has_value(), c.listed) << c.id;
        if (!entry)
            continue;
        auto folder = std::string(c.rules_in) == "games" ? f.games() : f.catalog();
        EXPECT_EQ((*entry)["rulesFile"], (folder / c.lender / "rules.js").string()) << c.id;
    }
    // skin has neither config nor voice, so both come from base.
    auto skin = *find_game(games, "skin");
    EXPECT_EQ(skin["config"], Json::parse(R"([{"key":"a"}])"));
    EXPECT_EQ(skin["voice"], Json::parse(R"({"gapSec":3})"));
    // A key that is present but null counts as set and isn't filled from the lender.
    EXPECT_TRUE((*find_game(games, "skin2"))["voice"].is_null());
    // An empty array is truthy and so borrowed.
    EXPECT_EQ((*find_game(games, "skin3"))["config"], Json::array());
}

TEST(GameCatalogue, UnreadableManifestsGiveDefaults)
{
    Folders f;
    // The name alone is as long as the cap, and the JSON around it adds 12 bytes. The manifest is
    // then ignored and the name falls back to the folder's.
    f.write(f.games() / "big" / "game.json", "{\"name\": \"" + std::string(manifest_file_cap, 'x') + "\"}");
    f.write(f.games() / "big" / "rules.js", "");
    fs::create_directories(f.games() / "piped");
    // Opening a fifo to read waits for a writer, so a listing that tried it would hang here.
    ASSERT_EQ(::mkfifo((f.games() / "piped" / "game.json").c_str(), 0600), 0);
    f.write(f.games() / "piped" / "rules.js", "");
    // Values aren't checked for type: the name stays the number 5. A music of 0 is falsy and gets
    // the default.
    f.write(f.games() / "typed" / "game.json", R"({"name": 5, "order": [1], "music": 0})");
    f.write(f.games() / "typed" / "rules.js", "");
    auto games = list_games_in(f.games(), f.catalog());
    ASSERT_EQ(games.size(), 3u);
    EXPECT_EQ((*find_game(games, "big"))["name"], "big");
    EXPECT_EQ((*find_game(games, "piped"))["name"], "piped");
    EXPECT_EQ((*find_game(games, "typed"))["name"], 5);
    EXPECT_EQ((*find_game(games, "typed"))["music"], "_music.html");
}

TEST(GameCatalogue, FilesSignature)
{
    Folders f;
    auto dir = f.games() / "sig";
    f.write(dir / "rules.js", "");
    f.write(dir / "game.json", "{}");
    // Dates a file back by a fixed number of seconds, so the test needn't sleep to get two
    // different times.
    auto stamp = [](const fs::path& path, int seconds) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    stamp(dir / "rules.js", 100);
    stamp(dir / "game.json", 100);
    auto first = game_files_signature(dir / "rules.js", dir);
    auto parts = first.find('|');
    ASSERT_NE(parts, std::string::npos);
    // Three fields are joined by bars, and the middle one is 0 for this folder.
    EXPECT_EQ(first.substr(parts, 3), "|0|");
    stamp(dir / "game.json", 50);
    auto second = game_files_signature(dir / "rules.js", dir);
    // Only the manifest's time changed, so everything before the last bar must match, and the
    // difference sits in the last field.
    EXPECT_EQ(first.substr(0, first.rfind('|')), second.substr(0, second.rfind('|')));
    EXPECT_NE(first, second);
    // Missing files give zeros instead of an error.
    EXPECT_EQ(game_files_signature(dir / "nothing.js", f.root / "none"), "0|0|0");
}
