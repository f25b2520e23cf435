/*
 * Tests the file helpers, the search for the program's folder, the second-start message and the
 * single-instance claim. Apart from the message test, they work on real files in a temporary
 * folder that a small guard type deletes at the end of its scope. In the instance test a forked
 * child holds the lock file while the parent makes its claim, and a pipe puts the two in order.
 */
#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// Owns a fresh folder under /tmp and deletes it with its contents at the end of the scope; errors
// of that deletion are ignored, so that they do not throw out of the destructor.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array.
        char name[] = "/tmp/fw-app-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    void touch(const fs::path& relative)
    {
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative) << "";
    }
};

TEST(AppRoot, NearestInstallationWinsElseTheParent)
{
    TempFolder root;
    root.touch("A/FernwickCore");
    fs::create_directories(root.path / "A/games");
    fs::create_directories(root.path / "A/B");
    EXPECT_EQ(find_app_root(root.path / "A/B"), root.path / "A");

    // With no installation to be found, the answer is the parent of the start: A for A/B.
    TempFolder bare;
    fs::create_directories(bare.path / "A/B");
    EXPECT_EQ(find_app_root(bare.path / "A/B"), bare.path / "A");

    // Here games is a plain file, and that is enough: the name has to exist, not to be a folder.
    TempFolder file_games;
    file_games.touch("Fernwick");
    file_games.touch("games");
    EXPECT_TRUE(is_app_root(file_games.path));

    // The installation may also lie below the start, in its resources/fw.
    TempFolder bundled;
    bundled.touch("bin/resources/fw/Fernwick");
    fs::create_directories(bundled.path / "bin/resources/fw/games");
    EXPECT_EQ(find_app_root(bundled.path / "bin"), bundled.path / "bin/resources/fw");
}

TEST(WriteFileAtomic, MakesFoldersAndLeavesNoTemporary)
{
    TempFolder folder;
    auto target = folder.path / "x/y/z.json";
    ASSERT_TRUE(write_file_atomic(target, "{}"));
    EXPECT_EQ(*read_whole_file(target), "{}");
    EXPECT_FALSE(fs::exists(folder.path / "x/y/z.json.tmp"));
}

// A leftover of another write (here one that cannot even be opened) never stands
// in the way, and many writers of one file leave one of their whole texts.
TEST(WriteFileAtomic, EachWriteHasItsOwnTemporary)
{
    TempFolder folder;
    auto target = folder.path / "app_settings.json";
    // A folder stands where a temporary of this fixed name would go, so a writer that used the
    // name would fail.
    fs::create_directories(folder.path / "app_settings.json.tmp");
    ASSERT_TRUE(write_file_atomic(target, "{\"a\": 1}"));
    EXPECT_EQ(*read_whole_file(target), "{\"a\": 1}");

    // Each text has its own letter and length, from 20000 times a to 25000 times f, so a mixture
    // or a cut-off write equals none of them.
    std::vector<std::string> texts;
    for (int writer = 0; writer < 6; ++writer)
        texts.push_back(std::string(20000 + writer * 1000, static_cast<char>('a' + writer)));
    std::vector<std::thread> writers;
    for (const auto& text : texts)
        writers.emplace_back([&target, &text] {
            for (int round = 0; round < 20; ++round)
                EXPECT_TRUE(write_file_atomic(target, text));
        });
    for (auto& writer : writers)
        writer.join();
    auto last = *read_whole_file(target);
    EXPECT_NE(std::find(texts.begin(), texts.end(), last), texts.end());
    // 120 writes by six threads must leave just the target and the folder planted above.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "app_settings.json", "app_settings.json.tmp" }));
}

TEST(ReadFileTail, LastBytesAsValidText)
{
    TempFolder folder;
    auto path = folder.path / "log";
    std::ofstream(path) << "ab\xE1\xBB\x87xyz";
    EXPECT_EQ(read_file_tail(path, 100), "ab\xE1\xBB\x87xyz");
    EXPECT_EQ(read_file_tail(path, 0), "");
    EXPECT_EQ(read_file_tail(path, 3), "xyz");
    // The file is 8 bytes long with a three-byte character in the middle. Its last 5 bytes begin
    // inside that character, and the two stray bytes each become U+FFFD.
    EXPECT_EQ(read_file_tail(path, 5), "\xEF\xBF\xBD\xEF\xBF\xBDxyz");
    EXPECT_EQ(read_file_tail(folder.path / "missing", 10), "");
}

TEST(SecondStartMessage, RoundTripsAndToleratesJunk)
{
    SecondStart start { { "/opt/Fernwick", "--updated" }, "/home/u" };
    SecondStart read;
    ASSERT_TRUE(read_second_start_message(second_start_message(start), read));
    EXPECT_EQ(read.args, start.args);
    EXPECT_EQ(read.cwd, start.cwd);
    EXPECT_FALSE(read_second_start_message("not json", read));
    // Wrong types inside valid JSON are tolerated: the number in args is dropped, and a cwd that
    // is not text becomes empty, replacing what the first read left there.
    ASSERT_TRUE(read_second_start_message(R"({"args": [1, "a"], "cwd": 5})", read));
    EXPECT_EQ(read.args, std::vector<std::string> { "a" });
    EXPECT_EQ(read.cwd, "");
}


// Another program holds the lock and never answers: one that ends meanwhile leaves
// this start the program; one that stays is said to have taken nothing.
TEST(SingleInstance, AHolderThatDoesNotAnswerIsNotTakenForAHandOver)
{
    struct Case {
        const char* name;
        int holder_ms; // 0: until the test ends it
        InstanceRole role;
    };
    for (const auto& c : { Case { "ends meanwhile", 300, InstanceRole::primary },
                           Case { "stays", 0, InstanceRole::unanswered } }) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ::chmod(folder.path.c_str(), 0700);
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        // Copied, since the setenv below may invalidate the pointer that getenv gave.
        std::string before = saved ? saved : "";
        ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
        auto lock_path = folder.path / "vn.fernwick.desk" / "instance.lock";
        fs::create_directories(lock_path.parent_path());
        ::chmod(lock_path.parent_path().c_str(), 0700);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t holder = ::fork();
        if (holder == 0) {
            // Opened after the fork, because an flock lock belongs to the open file; a descriptor
            // shared with the parent would share the lock too.
            int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
            char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            (void)::write(ready[1], &byte, 1);
            if (c.holder_ms == 0)
                ::pause();
            ::usleep(c.holder_ms * 1000);
            ::_exit(0);
        }
        ::close(ready[1]);
        // The read blocks until the child has tried the lock, so the claim does not run before the
        // lock is held; byte 1 says that the child got it.
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(byte, 1);
        InstanceClaim claim = claim_single_instance({ { "Fernwick", "--updated" }, "/" });
        EXPECT_EQ(claim.role, c.role);
        // A lock descriptor comes with the primary role and with no other; the test owns what the
        // claim returns and closes it before the next case.
        EXPECT_EQ(claim.lock_fd >= 0, c.role == InstanceRole::primary);
        if (claim.lock_fd >= 0)
            ::close(claim.lock_fd);
        if (claim.listen_fd >= 0)
            ::close(claim.listen_fd);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        if (saved)
            ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}
