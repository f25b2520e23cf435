/*
 * Puts real files under the core's base folder, and under a user folder that XDG_CONFIG_HOME is
 * pointed to, then checks which Euler key is found, where a save lands and when a change is
 * noticed. The fixture clears both places before and after each of its tests, and its helpers
 * write and read the files with a chosen mode. The environment is shared by the whole process, so
 * EULER_API_KEY is unset at the start of each fixture test. The last test needs no files: it hands
 * filled-in stat records to settled_stamp.
 */
#include "base/file_reader.hpp"
#include "base/paths.hpp"
#include "live/euler_key.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class EulerKeyFiles : public ::testing::Test {
protected:
    fs::path base_file = core_paths().base / "euler_key.txt";
    fs::path user_folder = core_paths().base / "user-config";
    fs::path user_file = user_folder / "fernwick" / "euler_key.txt";

    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", user_folder.c_str(), 1);
        ::unsetenv("EULER_API_KEY");
        clear();
    }
    void TearDown() override { clear(); }

    void clear()
    {
        // With an error code remove_all reports instead of throwing. It also takes away a folder
        // or a pipe that a case has put where base_file belongs.
        std::error_code ec;
        fs::remove_all(base_file, ec);
        fs::remove_all(user_folder, ec);
    }

    // The mode is set by a chmod of its own, because the mode of a new file is narrowed by the
    // umask and an existing file keeps the one it had.
    static void write(const fs::path& path, const std::string& text, mode_t mode = 0600)
    {
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text is on file
        // before the mode changes.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }

    static std::string read(const fs::path& path)
    {
        // A file that cannot be opened reads as an empty string here.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(EulerKeyFiles, OnlyTheUsersOwnUnsharedFileCounts)
{
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> make_base; // false: the case cannot be set up here
        // Null leaves EULER_API_KEY unset for the case.
        const char* environment;
        std::string key;
        // False also where the key's text comes from the environment: the reported file is then
        // still the base file, since that is where the search through the files stopped.
        bool from_user_file;
    };
    // Text and mode are captured by value, as the returned function outlives this call.
    auto own = [](std::string text, mode_t mode) {
        return [text, mode](const fs::path& path) { write(path, text, mode); return true; };
    };
    // Two outcomes are told apart. A base file that others could have written (0666, 0620, another
    // owner) is passed over and the user's file gives the key. One that is blank, a folder, a pipe
    // or 70 KiB long ends the search instead: the user's file is not used and the environment
    // gives the key. Opening a pipe for reading normally waits for a writer, so that case would
    // hang with a plain open.
    const Case cases[] = {
        { "own file, blanks around", own("  base-key-000000001 \n", 0600), nullptr, "base-key-000000001", false },
        { "readable by others is fine", own("base-key-000000001", 0644), nullptr, "base-key-000000001", false },
        { "writable by others: passed over", own("planted-key-0000001", 0666), nullptr, "user-key-0000000001", true },
        { "writable by the group: passed over", own("planted-key-0000001", 0620), nullptr, "user-key-0000000001", true },
        { "somebody else's file: passed over",
            [](const fs::path& path) {
                write(path, "planted-key-0000001", 0600);
                // Giving a file away takes privileges. Without them chown fails, the function
                // returns false and the case is skipped.
                return ::chown(path.c_str(), 65534, 65534) == 0;
            },
            nullptr, "user-key-0000000001", true },
        { "blank file hides the later ones", own(" \n", 0600), " env-key-00000000001 ", "env-key-00000000001", false },
        { "a folder in its place hides them too",
            [](const fs::path& path) { return fs::create_directory(path); }, "env-key-00000000001", "env-key-00000000001", false },
        { "a pipe in its place does not hold the reader up",
            [](const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }, "env-key-00000000001", "env-key-00000000001", false },
        { "a file far too large to be a key", own(std::string(70 * 1024, 'k'), 0600), "env-key-00000000001", "env-key-00000000001",
            false },
    };
    for (auto const& c : cases) {
        // The last case may have left a folder or a pipe at base_file, which would spoil the next
        // one.
        clear();
        // The user's file is there in each case, so a base file that is passed over shows as the
        // user's key and one that hides it as some other key.
        write(user_file, "user-key-0000000001");
        if (!c.make_base(base_file)) {
            std::cerr << "skipped (needs root): " << c.what << '\n';
            continue;
        }
        // Set or unset each time, or the value of one case would reach the next.
        if (c.environment)
            ::setenv("EULER_API_KEY", c.environment, 1);
        else
            ::unsetenv("EULER_API_KEY");
        auto found = find_euler_key();
        EXPECT_EQ(found.key, c.key) << c.what;
        EXPECT_EQ(found.file, c.from_user_file ? user_file : base_file) << c.what;
        EXPECT_EQ(read_euler_key(), c.key) << c.what;
    }
}

TEST_F(EulerKeyFiles, SavedKeyIsTheOneInForce)
{
    // Mode 0666 would make the reader pass this file over, so the save has to narrow the mode as
    // well as replace the text for the new key to count.
    write(base_file, "old-key-00000000001", 0666);
    ASSERT_TRUE(save_euler_key("new-key-00000000001"));
    EXPECT_EQ(read(base_file), "new-key-00000000001");
    struct stat info {};
    ASSERT_EQ(::stat(base_file.c_str(), &info), 0);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_euler_key(), "new-key-00000000001");
}

TEST_F(EulerKeyFiles, ASaveHiddenByAnEarlierFileFails)
{
    // The installation folder's place cannot take a file, and what stands there is read first.
    fs::create_directory(base_file);
    ::setenv("EULER_API_KEY", "env-key-00000000001", 1);
    // The key goes to the user's file, but the folder at base_file still ends the search before
    // it, so the save reports an error that names both paths.
    auto saved = save_euler_key("new-key-00000000001");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "đã ghi vào " + user_file.string() + " nhưng tệp " + base_file.string()
            + " được đọc trước nên khoá mới chưa có hiệu lực");
    // A failed save of this kind does not take back what it wrote.
    EXPECT_EQ(read(user_file), "new-key-00000000001");
    EXPECT_EQ(read_euler_key(), "env-key-00000000001");

    // Once the obstacle is gone the same save goes through.
    fs::remove(base_file);
    // EULER_API_KEY is still set, so reading the new key next also shows that a stored key comes
    // before the environment.
    EXPECT_TRUE(save_euler_key("new-key-00000000001"));
    EXPECT_EQ(read_euler_key(), "new-key-00000000001");
}


// The snapshot of a live event may give the key's presence as a read a moment ago found
// it, but what the core itself writes or removes shows there at once.
TEST_F(EulerKeyFiles, RecentPresenceFollowsTheCoresOwnChangesAtOnce)
{
    // With an hour as the greatest age, a reading made during this test never counts as old.
    constexpr auto long_ago = std::chrono::hours(1);
    remove_euler_key_files(); // what earlier cases read is forgotten
    // This makes the "no key" reading that the check after the write by hand still gets.
    EXPECT_FALSE(recent_has_euler_key(long_ago));
    write(base_file, "hand-key-0000000001");
    EXPECT_FALSE(recent_has_euler_key(long_ago)) << "a change by hand shows only once the reading is old";
    // An age of zero accepts no earlier reading, so the file is read, and the next line gets that
    // new answer although it allows an hour.
    EXPECT_TRUE(recent_has_euler_key(std::chrono::milliseconds(0)));
    EXPECT_TRUE(recent_has_euler_key(long_ago));

    remove_euler_key_files();
    EXPECT_FALSE(recent_has_euler_key(long_ago));
    ASSERT_TRUE(save_euler_key("new-key-00000000001"));
    EXPECT_TRUE(recent_has_euler_key(long_ago));
    // An empty file written by hand goes unnoticed until the full read on the next line.
    write(base_file, "");
    EXPECT_EQ(read_euler_key(), "");
    EXPECT_FALSE(recent_has_euler_key(long_ago)) << "every full read renews the reading";
}
// The key and mode files are read again only when their stamp changes, so a stamp is
// given only for a file whose last change lies far enough back that the next change
// must show in it, however coarse the file system's clock.
TEST(FileStamps, OnlyASettledFileHasAStamp)
{
    auto now = std::time(nullptr);
    struct Case {
        const char* what;
        // These go to st_mtim and st_ctim. A program can set the first back but not the second, so
        // the third case is told from a settled file by its change time alone.
        std::time_t modified, changed;
        bool stamped;
    };
    const Case cases[] = {
        { "changed an hour ago", now - 3600, now - 3600, true },
        { "written just now", now, now, false },
        { "old times put back on a file changed just now", now - 3600, now, false },
    };
    for (auto const& c : cases) {
        struct stat info {};
        info.st_ino = 7;
        info.st_size = 11;
        info.st_mtim.tv_sec = c.modified;
        info.st_ctim.tv_sec = c.changed;
        EXPECT_EQ(settled_stamp(info).has_value(), c.stamped) << c.what;
    }

    // Any change of the file's identity, size or times makes another stamp.
    struct stat info {};
    info.st_ino = 7;
    info.st_size = 11;
    info.st_mtim.tv_sec = info.st_ctim.tv_sec = now - 3600;
    auto first = settled_stamp(info);
    // Each entry alters one field of a fresh copy. The times move by a single nanosecond, so a
    // stamp of whole seconds would not do.
    std::vector<std::function<void(struct stat&)>> changes {
        [](struct stat& s) { s.st_ino = 8; },
        [](struct stat& s) { s.st_size = 12; },
        [](struct stat& s) { s.st_mtim.tv_nsec = 1; },
        [](struct stat& s) { s.st_ctim.tv_nsec = 1; },
    };
    for (auto const& change : changes) {
        auto other = info;
        change(other);
        EXPECT_NE(settled_stamp(other), first);
    }
}

} // namespace
