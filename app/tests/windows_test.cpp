/*
 * Checks two functions against real files in throwaway folders: the choice of a game that has its
 * own voices file, and the rewriting of a browser profile's settings. Both tests walk a table of
 * cases and attach the case's input or name to most failures. The folder type supplies the disk
 * state and deletes it when it leaves scope, so the code under test must be called while that
 * object is alive.
 */
#include "windows/browser_profile.hpp"
#include "windows/omni_auto_start.hpp"

#include "base/files.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp overwrites the six X characters in place with a unique suffix, so the pattern
        // has to be a writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "fw-windows-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void file(const fs::path& relative, const std::string& content = "x") const
    {
        // Parent folders come first because an ofstream does not create them; without this, a
        // nested path would silently write nothing.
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
    // Order decides the result, and a game can be given as an object with an id or as a bare
    // string. In the first row "plain" has no voices file, so "withvoices" wins before "other" is
    // reached. The later rows expect nothing: ids that are absent, empty or not strings, ids
    // holding a dot or a backslash even though the folder "a.b" does have the voices file, and
    // items that aren't objects.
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


// What the browser of a game window must find in its profile, whatever the profile held before.
TEST(BrowserProfile, SettingsThatKeepTheBrowserOffThePageAreWrittenOverWhateverWasThere)
{
    struct Case {
        const char* name;
        const char* before; // nullptr: no settings file yet
    };
    const Case cases[] = {
        { "a fresh profile", nullptr },
        { "a killed browser's settings", R"({"keep":{"me":1},"profile":{"exit_type":"Crashed","exited_cleanly":false,"name":"x"},"translate":{"enabled":true}})" },
        { "settings that are not JSON", "{not json" },
        { "members of the wrong kind", R"({"profile":7,"translate":"on","autofill":[1]})" },
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one case's settings from becoming the next one's
        // starting state.
        TempFolder folder;
        fs::path profile = folder.path() / "line-1";
        fs::create_directories(profile);
        if (c.before)
            folder.file("line-1/Default/Preferences", c.before);
        settle_profile_settings(profile);
        auto text = read_whole_file(profile / "Default" / "Preferences");
        ASSERT_TRUE(text) << c.name;
        // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object
        // check below and prints the text.
        auto json = nlohmann::json::parse(*text, nullptr, false);
        ASSERT_TRUE(json.is_object()) << c.name << ": " << *text;
        EXPECT_EQ(json["translate"]["enabled"], false) << c.name;
        EXPECT_EQ(json["profile"]["exit_type"], "Normal") << c.name;
        EXPECT_EQ(json["profile"]["exited_cleanly"], true) << c.name;
        EXPECT_EQ(json["credentials_enable_service"], false) << c.name;
        EXPECT_EQ(json["profile"]["password_manager_enabled"], false) << c.name;
        EXPECT_EQ(json["profile"]["default_content_setting_values"]["notifications"], 2) << c.name;
        EXPECT_EQ(json["autofill"]["profile_enabled"], false) << c.name;
        // Only the killed browser's row contains "keep"; it proves that unrelated members survive,
        // both at the top level and inside the rewritten "profile" object.
        if (c.before && std::string_view(c.before).find("keep") != std::string_view::npos) {
            EXPECT_EQ(json["keep"]["me"], 1);
            EXPECT_EQ(json["profile"]["name"], "x");
        }
        // Only this user may read what the browser keeps there.
        EXPECT_EQ(fs::status(profile / "Default").permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
    }
}

}
