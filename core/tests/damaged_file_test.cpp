#include "base/damaged_file.hpp"
#include "base/file_reader.hpp"
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

int copies_in(const fs::path& folder)
{
    int count = 0;
    for (auto const& entry : fs::directory_iterator(folder))
        count += entry.path().filename().string().starts_with("lines.json.hong-");
    return count;
}

class DamagedFile : public ::testing::Test {
protected:
    fs::path folder = fs::temp_directory_path() / ("fw-damaged-" + random_id(8));
    fs::path file = folder / "lines.json";
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }
};

} // namespace

// A damaged file is kept byte for byte and left in place; reading the same damage again
// (the next start) adds no copy, while new damage gets a copy of its own.
TEST_F(DamagedFile, KeepsOneCopyPerDamage)
{
    write(file, "{\"lines\": [1, 2");
    auto first = keep_damaged_file(file, "[Line]");
    ASSERT_TRUE(first);
    EXPECT_EQ(read_whole_file(*first), "{\"lines\": [1, 2");
    EXPECT_EQ(read_whole_file(file), "{\"lines\": [1, 2");

    EXPECT_EQ(keep_damaged_file(file, "[Line]"), first);
    EXPECT_EQ(copies_in(folder), 1);

    write(file, "{\"lines\"");
    auto second = keep_damaged_file(file, "[Line]");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(read_whole_file(*second), "{\"lines\"");
    EXPECT_EQ(read_whole_file(*first), "{\"lines\": [1, 2");
    EXPECT_EQ(copies_in(folder), 2);
}

TEST_F(DamagedFile, AFileThatCannotBeCopiedGivesNothing)
{
    EXPECT_FALSE(keep_damaged_file(folder / "absent.json", "[Line]"));
}
