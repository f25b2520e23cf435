#include "windows/game_thumbs.hpp"
#include "windows/omni_auto_start.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "fw-windows-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void file(const fs::path& relative, const std::string& content = "x") const
    {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative) << content;
    }

private:
    fs::path path_;
};

void set_time(const fs::path& file, std::int64_t seconds)
{
    auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    fs::last_write_time(file, when);
}

TEST(GameThumbs, SafeNames)
{
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = { { "abc_DEF-09", true }, { "", false }, { "a.b", false }, { "a b", false },
                           { "../x", false },      { "é", false }, { "x/y", false } };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_name(c.name), c.safe) << c.name;
}

TEST(GameThumbs, ListsPicturesInOrderWithTheirStamps)
{
    TempFolder root;
    root.file("games/alpha/thumb.png");
    root.file("games/alpha/thumb.webp");
    root.file("games/nopic/game.json");
    root.file("games/QUILL-x/thumb.jpg");
    root.file("games/a.b/thumb.jpg");
    root.file("games/old/thumb.jpg");
    root.file("catalog/alpha/thumb.jpg");
    root.file("catalog/beta/thumb.webp");
    set_time(root.path() / "games/alpha/thumb.png", 1'700'000'000);
    set_time(root.path() / "catalog/beta/thumb.webp", 1'600'000'000);
    set_time(root.path() / "games/old/thumb.jpg", 0);
    // A folder named like a picture is no picture.
    fs::create_directories(root.path() / "games/dirpic/thumb.jpg");

    Json thumbs = game_thumbs_in(root.path() / "games", root.path() / "catalog", 51234);
    EXPECT_EQ(thumbs.size(), 3u) << thumbs.dump();
    EXPECT_EQ(thumbs.value("alpha", ""), "http://127.0.0.1:51234/thumb/alpha?v=1700000000");
    EXPECT_EQ(thumbs.value("beta", ""), "http://127.0.0.1:51234/thumb/beta?v=1600000000");
    EXPECT_EQ(thumbs.value("old", ""), "http://127.0.0.1:51234/thumb/old");
    // The installation's games come before the catalog's.
    auto last = std::prev(thumbs.end());
    EXPECT_EQ(last.key(), "beta");
}

TEST(GameThumbs, MissingFoldersGiveAnEmptyObject)
{
    Json thumbs = game_thumbs_in("/nonexistent/games", "/nonexistent/catalog", 0);
    EXPECT_TRUE(thumbs.is_object());
    EXPECT_TRUE(thumbs.empty());
}

TEST(OmniAutoStart, TheFirstListedGameWithItsOwnVoices)
{
    TempFolder games;
    games.file("withvoices/omni_voices.json", "[]");
    games.file("other/omni_voices.json", "[]");
    games.file("plain/game.json", "{}");
    games.file("a.b/omni_voices.json", "[]");
    struct Case {
        const char* items;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        { R"([{"id":1,"game":{"id":"plain"}},{"id":2,"game":{"id":"withvoices"}},{"id":3,"game":"other"}])", "withvoices" },
        { R"([{"id":1,"game":"other"},{"id":2,"game":{"id":"withvoices"}}])", "other" },
        { R"([{"id":1,"game":null},{"id":2},{"id":3,"game":{"id":7}},{"id":4,"game":""}])", std::nullopt },
        { R"([{"id":1,"game":"a.b"},{"id":2,"game":"../withvoices"},{"id":3,"game":"x\\withvoices"}])", std::nullopt },
        { R"([5,"text",{"id":1,"game":{"id":"plain"}}])", std::nullopt },
    };
    for (const auto& c : cases) {
        auto parsed = Json::parse(c.items);
        std::vector<Json> items(parsed.begin(), parsed.end());
        EXPECT_EQ(game_with_omni_voices(items, games.path()), c.found) << c.items;
    }
}

}
