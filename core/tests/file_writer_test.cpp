/*
 * Checks file writing against a real temporary folder: atomic writes, which put the content in a
 * temporary file and rename it over the target, and queued writes, which a background writer
 * carries out until a flush has waited for them. Where a failure or an order in time matters, the
 * rename step is replaced by a lambda that returns a chosen error, or by a gate that holds a write
 * just before it lands and records the renames. The replacement also acts on writes made by other
 * threads. Gate tests install it, start a write, wait until it is held, act meanwhile, release it
 * and then check.
 */
#include "base/file_writer.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "rename_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lists one level of the folder, subfolders included. Comparing the whole set makes a forgotten
// temporary file show up as an extra name.
std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The random suffix keeps runs apart. The folder is only named here, so a test creates it or
// leaves that to the write. The rename function is reset in TearDown because a failed ASSERT
// returns from the test before its own reset, and the next test would inherit a function tied to
// locals that are gone.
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
    EXPECT_EQ(written_text(target), "{}");
    EXPECT_EQ(entries(target.parent_path()), std::set<std::string> { "settings.json" });
    // Empty content is still a write: it must replace the earlier "{}" and leave a file of zero
    // bytes.
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(entries(target.parent_path()), std::set<std::string> { "settings.json" });
}

TEST_F(FileWriter, OnlyARenameThatCannotWorkOverwritesTheTargetInPlace)
{
    struct Case {
        std::errc failure;
        // How many rename calls fail before the real one is let through. A write tries twice, so 2
        // defeats both tries and 1 lets the second succeed.
        int failing_attempts;
        const char* content; // what the target holds afterwards
        bool written_in_place; // and logged
    };
    const Case cases[] = {
        { std::errc::device_or_resource_busy, 2, "new", true }, // a bind-mounted file
        { std::errc::operation_not_permitted, 2, "new", true }, // a sticky folder
        { std::errc::permission_denied, 2, "new", true },
        { std::errc::io_error, 2, "old", false },
        { std::errc::no_space_on_device, 2, "old", false },
        { std::errc::device_or_resource_busy, 1, "new", false }, // the retry works
    };
    fs::create_directories(folder);
    int index = 0;
    for (auto const& c : cases) {
        auto name = "held-" + std::to_string(index++) + ".json";
        auto target = folder / name;
        // Written before the failing rename is installed, so there is old content that an
        // unsuccessful write must leave intact.
        ASSERT_TRUE(write_file_atomic(target, "old"));
        int attempts = 0;
        set_rename_function_for_tests([&](const fs::path& from, const fs::path& to) {
            if (++attempts <= c.failing_attempts)
                return std::make_error_code(c.failure);
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        });
        ::testing::internal::CaptureStderr();
        auto written = write_file_atomic(target, "new");
        auto warnings = ::testing::internal::GetCapturedStderr();
        set_rename_function_for_tests(nullptr);

        auto label = std::make_error_code(c.failure).message() + " x" + std::to_string(c.failing_attempts);
        EXPECT_EQ(attempts, 2) << label;
        EXPECT_EQ(written_text(target), c.content) << label;
        // The string_view makes this compare characters; two const char pointers would compare
        // addresses.
        bool succeeded = std::string_view(c.content) == "new";
        EXPECT_EQ(written.has_value(), succeeded) << label;
        if (!written) {
            EXPECT_NE(written.error().find(target.string()), std::string::npos) << written.error();
        }
        // The content alone can't tell an overwrite in place from a retry that worked, since both
        // end with "new"; only the first may log this phrase.
        EXPECT_EQ(warnings.find("ghi đè thẳng") != std::string::npos, c.written_in_place) << label << ": " << warnings;
        auto left = entries(folder);
        EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& n) { return n.ends_with(".tmp"); }), 0) << label;
    }
}

TEST_F(FileWriter, EachWriteHasATemporaryFileOfItsOwn)
{
    auto target = folder / "shared.json";
    RenameGate gate("shared.json");
    set_rename_function_for_tests(gate.function());
    std::expected<void, std::string> first;
    std::thread first_writer([&] { first = write_file_atomic(target, "first"); });
    bool held = gate.wait_until_held();
    // Runs to its end while the first write is still held, so the gate has to let this rename
    // pass. It is skipped when nothing was held, and the check for that waits until after the
    // join, because destroying a joinable thread ends the process.
    auto second = held ? write_file_atomic(target, "second") : std::expected<void, std::string> {};
    gate.release();
    first_writer.join();
    ASSERT_TRUE(held);

    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    auto renames = gate.renames();
    ASSERT_EQ(renames.size(), 2u);
    EXPECT_NE(renames[0].from, renames[1].from);
    // The held write still found its own bytes when it went on.
    std::multiset<std::string> contents { renames[0].content, renames[1].content };
    EXPECT_EQ(contents, (std::multiset<std::string> { "first", "second" }));
    // The held write is renamed last, so "first" replaces "second" although it was started
    // earlier.
    EXPECT_EQ(written_text(target), "first");
    EXPECT_EQ(entries(folder), std::set<std::string> { "shared.json" });
}

TEST_F(FileWriter, AtomicWriteReportsAFolderThatCannotBeWritten)
{
    fs::create_directories(folder);
    // A plain file stands where the parent folder would have to be, so the folder can't be made.
    std::ofstream(folder / "plain-file") << "x";
    auto written = write_file_atomic(folder / "plain-file" / "inside.json", "{}");
    ASSERT_FALSE(written);
    // The dot after "inside.json" matters: the error names the temporary file, not just the
    // target.
    EXPECT_NE(written.error().find((folder / "plain-file" / "inside.json.").string()), std::string::npos) << written.error();
    EXPECT_NE(written.error().find(".tmp"), std::string::npos) << written.error();
}

TEST_F(FileWriter, QueuedWritesEndWithTheNewestContentOnceFlushed)
{
    auto target = folder / "state.json";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // Each thread keeps to a path of its own, which fixes the order of writes for that
            // path: 0 to 199, so "199" must remain. Threads sharing a path would leave the last
            // content open.
            for (int i = 0; i < 200; ++i)
                queue_file_write(folder / ("other-" + std::to_string(t) + ".json"), std::to_string(i));
        });
    for (auto& thread : writers)
        thread.join();
    for (int i = 0; i <= 500; ++i)
        queue_file_write(target, "content " + std::to_string(i));
    EXPECT_TRUE(flush_file_writer(5s));
    EXPECT_EQ(written_text(target), "content 500");
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(written_text(folder / ("other-" + std::to_string(t) + ".json")), "199");
}

TEST_F(FileWriter, FormsOfOnePathAreOneEntryAndLetterCaseMakesTwo)
{
    struct Case {
        const char* separator; // between the folder and the name
        const char* stem;
        bool merged;
    };
    // For index 1 the second form is the folder's path, a backslash and "one-1.json". POSIX takes
    // a backslash as part of a name, so the two forms merge only if the writer treats it as a
    // separator.
    const Case cases[] = {
        { "//./", "one-", true },
        { "\\", "one-", true },
        { "/", "ONE-", false },
    };
    fs::create_directories(folder);
    int index = 0;
    for (auto const& c : cases) {
        auto number = std::to_string(index++);
        fs::path first_form = folder / ("one-" + number + ".json");
        std::string second_text = folder.string() + c.separator + c.stem + number + ".json";
        fs::path second_form(second_text);

        // The writer is held inside one batch so that both forms arrive in the next one.
        RenameGate gate("busy.json");
        set_rename_function_for_tests(gate.function());
        queue_file_write(folder / "busy.json", "busy");
        ASSERT_TRUE(gate.wait_until_held()) << second_text;
        queue_file_write(first_form, "first");
        queue_file_write(second_form, "second");
        gate.release();
        EXPECT_TRUE(flush_file_writer(5s));
        set_rename_function_for_tests(nullptr);

        int writes = 0;
        // Either spelling counts, because path comparison doesn't normalize and a merged entry may
        // be written under one or the other. The rename of "busy.json" is left out.
        for (auto const& rename : gate.renames())
            writes += rename.to == first_form || rename.to == second_form;
        EXPECT_EQ(writes, c.merged ? 1 : 2) << second_text;
        if (c.merged) {
            EXPECT_EQ(written_text(first_form), "second") << second_text;
        } else {
            EXPECT_EQ(written_text(first_form), "first") << second_text;
            EXPECT_EQ(written_text(second_form), "second") << second_text;
        }
        std::error_code ignored;
        fs::remove(second_form, ignored); // a stray file outside the folder when a broken merge wrote it
    }
}

TEST_F(FileWriter, AWriteInTurnLandsAfterTheQueuedWritesOfItsPathAndTellsItsOutcome)
{
    fs::create_directories(folder);
    auto target = folder / "state.json";
    RenameGate gate("state.json");
    RenameGateInUse in_use(gate);
    queue_file_write(target, "queued 1");
    ASSERT_TRUE(gate.wait_until_held());
    // The writer is held on the first copy: the next one and the last both wait for it.
    queue_file_write(target, "queued 2");
    auto last = std::async(std::launch::async, [&] { return write_file_in_turn(target, "last"); });
    // The call has to block until its content has landed, so its future can't be ready while the
    // gate is closed.
    EXPECT_EQ(last.wait_for(100ms), std::future_status::timeout) << "answered before it was written";
    gate.release();
    ASSERT_TRUE(last.get().has_value());
    EXPECT_EQ(written_text(target), "last");
    std::vector<std::string> landed;
    for (auto const& rename : gate.renames())
        landed.push_back(rename.content);
    // "queued 2" lands between the two only when "last" came after the writer took it up.
    ASSERT_GE(landed.size(), 2u);
    EXPECT_EQ(landed.front(), "queued 1");
    EXPECT_EQ(landed.back(), "last");

    // Its failure goes to the one waiting for it, not to the log.
    std::ofstream(folder / "plain-file") << "x";
    ::testing::internal::CaptureStderr();
    auto failed = write_file_in_turn(folder / "plain-file" / "state.json", "{}");
    auto warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("plain-file"), std::string::npos) << failed.error();
    // This is the phrase logged for a failed queued write, so finding it here would mean the
    // failure was reported twice.
    EXPECT_EQ(warnings.find("Không ghi được"), std::string::npos) << warnings;
}

TEST_F(FileWriter, FlushWithNothingQueuedIsAnswered)
{
    // With nothing to wait for, the answer must be true and not a timeout.
    EXPECT_TRUE(flush_file_writer(2s));
}

TEST_F(FileWriter, FlushTellsWhenItsWaitRanOut)
{
    fs::create_directories(folder);
    RenameGate gate("slow.json");
    set_rename_function_for_tests(gate.function());
    queue_file_write(folder / "slow.json", "slow");
    ASSERT_TRUE(gate.wait_until_held());
    ::testing::internal::CaptureStderr();
    // The rename stays held for longer than these 50 ms, so the wait has to run out.
    bool flushed = flush_file_writer(50ms);
    auto warnings = ::testing::internal::GetCapturedStderr();
    gate.release();
    EXPECT_FALSE(flushed);
    EXPECT_NE(warnings.find("chưa ghi xong"), std::string::npos) << warnings;

    // A flush that ran out of time drops nothing: the write goes on after the release and a second
    // flush sees it finished.
    EXPECT_TRUE(flush_file_writer(5s));
    EXPECT_EQ(written_text(folder / "slow.json"), "slow");
}

TEST_F(FileWriter, AFailedQueuedWriteIsLoggedAndTheNextOneWorks)
{
    fs::create_directories(folder);
    std::ofstream(folder / "plain-file") << "x";
    ::testing::internal::CaptureStderr();
    queue_file_write(folder / "plain-file" / "core.json", "{}");
    // Waits for the attempt to be over, so that the warning is written before the capture ends.
    flush_file_writer(5s);
    auto warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Không ghi được"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("core.json"), std::string::npos) << warnings;

    // The same writer must still serve the queue after a failure.
    queue_file_write(folder / "core.json", "{}");
    EXPECT_TRUE(flush_file_writer(5s));
    EXPECT_EQ(written_text(folder / "core.json"), "{}");
}

// A leftover goes only when its name ends in a dot, eight lowercase hex digits and ".tmp" and it
// is old enough. The target's name doesn't matter: writing "state.json" also clears the one of
// "core.json", while "notes.0a1b2c3.tmp" stays for having seven digits.
TEST_F(FileWriter, AWriteRemovesOnlyItsOwnStaleTemporariesOfThatFolder)
{
    fs::create_directories(folder);
    struct Case {
        std::string name;
        bool old;
        bool stays;
    };
    const std::vector<Case> cases {
        { "state.json.0a1b2c3d.tmp", true, false },  // left by a killed write
        { "core.json.ffffffff.tmp", true, false },
        { "state.json.0a1b2c3e.tmp", false, true },  // may be a write under way
        { "state.json.0A1B2C3D.tmp", true, true },   // not a name this program makes
        { "state.json.tmp", true, true },
        { "notes.0a1b2c3.tmp", true, true },
        { "notes.0a1b2c3d.tmp.bak", true, true },
    };
    // Two minutes back is past the age limit, while files just created are within it.
    auto long_ago = fs::file_time_type::clock::now() - 2min;
    for (auto const& item : cases) {
        std::ofstream(folder / item.name) << "x";
        if (item.old)
            fs::last_write_time(folder / item.name, long_ago);
    }
    // An old folder with a matching name must stay too. It is empty, so a plain remove would
    // succeed on it; the cleanup has to look at the entry's type.
    fs::create_directories(folder / "dir.0a1b2c3d.tmp");
    fs::last_write_time(folder / "dir.0a1b2c3d.tmp", long_ago);

    ASSERT_TRUE(write_file_atomic(folder / "state.json", "{}"));
    auto left = entries(folder);
    for (auto const& item : cases)
        EXPECT_EQ(left.count(item.name), item.stays ? 1u : 0u) << item.name;
    EXPECT_EQ(left.count("dir.0a1b2c3d.tmp"), 1u);
}
