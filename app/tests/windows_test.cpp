#include "windows/omni_auto_start.hpp"

#include <gtest/gtest.h>

#include <fstream>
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
