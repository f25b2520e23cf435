#include "base/file_writer.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class FileWriter : public ::testing::Test {
protected:
    fs::path folder = fs::temp_directory_path() / ("fw-writer-" + random_id(8));
    void TearDown() override
    {
        set_rename_function_for_tests(nullptr);
        fs::remove_all(folder);
    }
};

} // namespace

TEST_F(FileWriter, AtomicWriteMakesFoldersAndLeavesNoTemporary)
{
    auto target = folder / "a" / "b" / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_FALSE(fs::exists(folder / "a" / "b" / "settings.json.tmp"));
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(FileWriter, FailedRenamesFallBackToADirectWrite)
{
    auto target = folder / "held.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    int attempts = 0;
    set_rename_function_for_tests([&](const fs::path&, const fs::path&) {
        ++attempts;
        return std::make_error_code(std::errc::permission_denied);
    });
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(folder / "held.json.tmp"));
}

TEST_F(FileWriter, AtomicWriteReportsAFolderThatCannotBeWritten)
{
    fs::create_directories(folder);
    std::ofstream(folder / "plain-file") << "x";
    auto written = write_file_atomic(folder / "plain-file" / "inside.json", "{}");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("inside.json.tmp"), std::string::npos);
}

TEST_F(FileWriter, QueuedWritesEndWithTheNewestContentOnceFlushed)
{
    auto target = folder / "state.json";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                queue_file_write(folder / ("other-" + std::to_string(t) + ".json"), std::to_string(i));
        });
    for (auto& thread : writers)
        thread.join();
    for (int i = 0; i <= 500; ++i)
        queue_file_write(target, "content " + std::to_string(i));
    flush_file_writer(std::chrono::seconds(5));
    EXPECT_EQ(read_file(target), "content 500");
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(read_file(folder / ("other-" + std::to_string(t) + ".json")), "199");
}

TEST_F(FileWriter, SlashFormsOfOnePathAreOneEntry)
{
    fs::create_directories(folder);
    // Hold the writer busy so that both requests land in one batch.
    set_rename_function_for_tests([](const fs::path& from, const fs::path& to) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    });
    queue_file_write(folder / "busy.json", "busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue_file_write(folder.string() + "//./one.json", "first");
    queue_file_write(folder / "one.json", "second");
    flush_file_writer(std::chrono::seconds(5));
    EXPECT_EQ(read_file(folder / "one.json"), "second");
}

TEST_F(FileWriter, FlushReturnsAtOnceWithNothingQueued)
{
    auto started = std::chrono::steady_clock::now();
    flush_file_writer(std::chrono::seconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(FileWriter, AFailedQueuedWriteIsLoggedAndTheNextOneWorks)
{
    fs::create_directories(folder);
    std::ofstream(folder / "plain-file") << "x";
    ::testing::internal::CaptureStderr();
    queue_file_write(folder / "plain-file" / "core.json", "{}");
    flush_file_writer(std::chrono::seconds(5));
    auto warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Không ghi được"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("core.json"), std::string::npos) << warnings;

    queue_file_write(folder / "core.json", "{}");
    flush_file_writer(std::chrono::seconds(5));
    EXPECT_EQ(read_file(folder / "core.json"), "{}");
}
