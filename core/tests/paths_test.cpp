/*
 * Checks how folders are derived from the executable's place, how the view key file is kept or
 * replaced, and the form of page stamps and random ids. The path tests build a throwaway apps
 * folder with Core inside it, because the companion is looked for beside Core. The last tests need
 * no such folder, and one checks the root that the test binary itself runs in.
 */
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class PathsTest : public ::testing::Test {
protected:
    // Declared before `core`, which is built from it; members are initialised in order of
    // declaration.
    fs::path apps = fs::temp_directory_path() / ("fw-apps-" + random_id(8));
    fs::path core = apps / "Core";
    void SetUp() override { fs::create_directories(core); }
    void TearDown() override { fs::remove_all(apps); }
    void touch(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "";
    }
    std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

} // namespace

TEST_F(PathsTest, FoldersHangOffTheExecutable)
{
    auto paths = make_core_paths(core);
    EXPECT_EQ(paths.games, core / "games");
    EXPECT_EQ(paths.data, core / "data");
    EXPECT_EQ(paths.tts_cache, core / "data" / "tts-cache");
    // SetUp made only Core, so this folder exists because make_core_paths created it.
    EXPECT_TRUE(fs::is_directory(paths.tts_cache));
}

// Each step adds files to the last. With nothing there, the sibling Quillmere is the answer; a key
// file in the parent moves it there; a key file in Quillmere then wins, even with the parent's key
// and .venv still present. Paths are compared with their ".." unresolved.
TEST_F(PathsTest, CompanionProbeOrder)
{
    EXPECT_EQ(make_core_paths(core).companion, core / ".." / "Quillmere");
    touch(apps / "euler_key.txt");
    EXPECT_EQ(make_core_paths(core).companion, core / "..");
    fs::create_directories(apps / ".venv");
    touch(apps / "Quillmere" / "euler_key.txt");
    EXPECT_EQ(make_core_paths(core).companion, core / ".." / "Quillmere");
}

TEST_F(PathsTest, ViewKeyFileRules)
{
    auto data = core / "data";
    fs::create_directories(data);
    auto file = data / "view_key.txt";
    struct Case {
        std::string content;
        bool kept;
    };
    // Kept are exactly 24 hex digits in either case, with or without a line end; 23 or 25 digits,
    // a "g" or a byte order mark bring a new key. The mark is a separate literal because a hex
    // escape would swallow the digits after it.
    const Case cases[] = {
        { "0123456789abcdef01234567", true },
        { "0123456789abcdef01234567\r\n", true },
        { "0123456789ABCDEF01234567", true },
        { "0123456789abcdef0123456", false },
        { "0123456789abcdef012345678", false },
        { "0123456789abcdef0123456g", false },
        { "\xEF\xBB\xBF" "0123456789abcdef01234567", false },
    };
    for (auto const& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        auto key = load_or_create_view_key(data);
        if (c.kept) {
            // The first 24 characters, so the line end stays in the file but not in the key.
            EXPECT_EQ(key, c.content.substr(0, 24)) << c.content;
            EXPECT_EQ(read(file), c.content) << "a kept key leaves the file alone";
        } else {
            ASSERT_EQ(key.size(), 24u) << c.content;
            EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
            EXPECT_EQ(read(file), key) << "a new key is written without a line end";
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            // The test's own stream made the file with default permissions, so owner-only access
            // must come from writing the new key.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
}

TEST(PageVersionStamp, EightDigitsOfMonthDayHourMinute)
{
    auto const& stamp = page_version_stamp();
    // Stops here on a wrong length, before substr and stoi rely on it.
    ASSERT_EQ(stamp.size(), 8u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    int month = std::stoi(stamp.substr(0, 2));
    EXPECT_TRUE(month >= 1 && month <= 12);
}

TEST(TestInstallation, EachTestBinaryRunsInItsOwnTemporaryRoot)
{
    auto const& paths = core_paths();
    auto temp = fs::temp_directory_path().string();
    EXPECT_TRUE(paths.base.string().starts_with(temp)) << paths.base;
    EXPECT_TRUE(paths.base.filename().string().starts_with("fw-core-tests-")) << paths.base;
    EXPECT_TRUE(fs::is_directory(paths.tts_cache));
}

TEST(RandomId, AlphabetAndLength)
{
    auto id = random_id(4);
    ASSERT_EQ(id.size(), 4u);
    for (char c : id)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
    // With 36 possible characters in 16 places, two equal ids by chance are practically
    // impossible.
    EXPECT_NE(random_id(16), random_id(16));
}
