/*
 * Follows an update from the version text and the server's reply through the signed manifest and
 * the unpacked package to the shell script that replaces the installation. The script tests run
 * the real script with /bin/sh on temporary folders; there a small shell script plays the program,
 * and its started.txt tells with which argument it was restarted. Signatures use key pairs made on
 * the spot, and replies are literals, so no network is needed. The process tests depend on /proc
 * and wait by polling files.
 */
#include "platform/processes.hpp"
#include "platform/spawn_orphan.hpp"
#include "update/https_get.hpp"
#include "update/package_signature.hpp"
#include "update/unpack_package.hpp"
#include "update/update_check.hpp"
#include "update/update_script.hpp"
#include "update/update_settings.hpp"
#include "update/version.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Must live as long as the paths taken from it are used. The destructor passes an error_code,
// since a throw out of it would end the whole test program.
struct UpdateFolder {
    fs::path path;
    UpdateFolder()
    {
        char name[] = "/tmp/fw-update-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~UpdateFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void write_text(const fs::path& path, std::string_view text, mode_t mode = 0644)
{
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // anything runs the file. The mode is set afterwards because the mode of a newly created file
    // is cut by the umask.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty text, which the polling of a log not yet written
// relies on.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UpdateVersion, PatternTakesOneToFourDigitRunsAndNothingElse)
{
    struct Case {
        std::string_view text;
        bool valid;
    };
    // One to four runs of ASCII digits with single dots between them pass; a blank or a line end
    // at either side is refused instead of trimmed, and so are Arabic digits.
    for (auto [text, valid] : std::initializer_list<Case> {
             { "2.4.29", true }, { "2", true }, { "1.2.3.4", true }, { "1.2.3.4.5", false }, { " 2.4", false },
             { "v2.4", false }, { "2..4", false }, { "2.4.", false }, { "", false }, { "2.4\n", false },
             { "2.4\r\n", false }, { "٢.٤", false }, { "2.4 ", false }, { "-2.4", false } })
        EXPECT_EQ(is_version_text(text), valid) << text;
}

TEST(UpdateVersion, ComparesPartByPart)
{
    struct Case {
        std::string_view latest, current;
        bool newer;
    };
    for (auto [latest, current, newer] : std::initializer_list<Case> {
             { "2.4.28", "2.4.28", false }, { "2.4.29", "2.4.28", true }, { "2.4", "2.4.28", false },
             { "2.4.28.0", "2.4.28", false }, { "2.4.28.1", "2.4.28", true }, { "2.10", "2.9", true },
             { "2.99999999999999999999", "2.4.28", false }, { "3", "2.4.28", true }, { "2.4.27", "2.4.28", false } })
        EXPECT_EQ(is_newer_version(latest, current), newer) << latest << " vs " << current;
}

TEST(UpdateCheck, ReadsTheReplyMembers)
{
    auto bare = read_update_reply(R"({"ok": true})", "2.4.28");
    ASSERT_TRUE(bare);
    // A reply without a version is still a good reply: latest is empty and nothing newer is
    // offered. notes, date and contact keep the JSON they came as, hence null here and the number
    // 5 below.
    EXPECT_EQ(bare->latest, "");
    EXPECT_FALSE(bare->newer);
    EXPECT_TRUE(bare->notes.is_null());
    EXPECT_TRUE(bare->date.is_null());
    EXPECT_TRUE(bare->contact.is_null());

    auto full = read_update_reply(
        R"({"ok":true,"contact":{"zalo":"1"},"version":"2.4.29","url":"HTTPS://X.vn/a.zip","notes":"<b>x</b>","date":5})",
        "2.4.28");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->latest, "2.4.29");
    EXPECT_TRUE(full->newer);
    EXPECT_EQ(full->url, "HTTPS://X.vn/a.zip");
    EXPECT_EQ(full->notes, "<b>x</b>");
    EXPECT_EQ(full->date, 5);
    EXPECT_EQ(full->contact.dump(), R"({"zalo":"1"})");

    EXPECT_EQ(read_update_reply(R"({"ok":true,"url":"http://x.vn/a.zip"})", "2.4.28")->url, "");
    for (auto body : { R"({"ok":"true"})", R"([true])", R"({"ok":false})", R"({})" })
        EXPECT_EQ(read_update_reply(body, "2.4.28").error(), "server trả lỗi") << body;
    EXPECT_FALSE(read_update_reply("hello", "2.4.28"));
}

TEST(UpdateSettings, ByteCountsAreDigitsOnly)
{
    EXPECT_EQ(parse_byte_count("1048576"), 1048576u);
    for (auto text : { "", "0", "-1", "1e6", "12 ", "99999999999999999999" })
        EXPECT_FALSE(parse_byte_count(text)) << text;
}

TEST(UpdateHttps, OriginIsLowerCasedAndPortFree)
{
    auto origin = url_origin("HTTPS://Update.Fernwick.VN:8443/a.zip");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->scheme, "https");
    EXPECT_EQ(origin->host, "update.fernwick.vn");
    EXPECT_FALSE(url_origin("not a url"));
    EXPECT_FALSE(url_origin(""));
}

// A key pair of the test's own, and the signature file for a manifest.
struct Signer {
    EVP_PKEY* key = nullptr;
    Signer() { key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }
    ~Signer() { EVP_PKEY_free(key); }
    std::string public_hex() const
    {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        std::string hex;
        for (auto byte : raw)
            hex += fmt::format("{:02x}", byte);
        return hex;
    }
    std::string sign(const std::string& manifest) const
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest argument stays null and the message is
        // signed in one call. The signature covers the manifest as given, and its own line of 128
        // hex digits is appended after signing.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
        EVP_MD_CTX_free(context);
        std::string hex;
        for (auto byte : signature)
            hex += fmt::format("{:02x}", byte);
        return manifest + "signature " + hex + "\n";
    }
};

TEST(UpdateSignature, OnlyAWellFormedManifestSignedByTheKeyPasses)
{
    Signer signer, stranger;
    std::string digest(64, 'a');
    std::string manifest = "format fernwick-update-1\nversion 2.4.29\nsha256 " + digest + "\n";
    auto good = read_signed_manifest(signer.sign(manifest), signer.public_hex());
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->version, "2.4.29");
    EXPECT_EQ(good->sha256, digest);

    // The refusals below share one text, whether the key, the content or the form is wrong.
    // Changing 2.4.29 to 2.4.30 leaves the manifest well formed, so the signature is what catches
    // it.
    std::string refused = "Chữ ký bản cập nhật không hợp lệ, không cài";
    EXPECT_EQ(read_signed_manifest(stranger.sign(manifest), signer.public_hex()).error(), refused);
    std::string tampered = signer.sign(manifest);
    tampered.replace(tampered.find("2.4.29"), 6, "2.4.30");
    EXPECT_EQ(read_signed_manifest(tampered, signer.public_hex()).error(), refused);
    EXPECT_EQ(read_signed_manifest(signer.sign(manifest) + "extra\n", signer.public_hex()).error(), refused);
    EXPECT_EQ(read_signed_manifest(signer.sign("format other\nversion 2.4.29\nsha256 " + digest + "\n"),
                                   signer.public_hex())
                  .error(),
              refused);
    EXPECT_EQ(read_signed_manifest("", signer.public_hex()).error(), refused);
    EXPECT_EQ(read_signed_manifest(signer.sign(manifest), "").error(),
              "Bản này không có khóa kiểm tra bản cập nhật, không tự cập nhật được");
}

TEST(UpdateSignature, FileDigest)
{
    UpdateFolder folder;
    write_text(folder.path / "f", "abc");
    // The well-known SHA-256 of the three bytes abc; write_text adds no line end, which would
    // change it.
    EXPECT_EQ(file_sha256(folder.path / "f").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(file_sha256(folder.path / "missing"));
}

struct ZipEntry {
    std::string name;
    std::string data;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string link = {};
};

// Writes names, types and modes as given, so a case can hold entries that an ordinary packing tool
// would not make. The size has to be set before the header is written, as libarchive takes no more
// data for an entry than was announced.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries)
{
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_open_filename(writer, path.c_str());
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_filetype(entry, item.type);
        archive_entry_set_perm(entry, item.perm);
        if (!item.link.empty())
            archive_entry_set_symlink(entry, item.link.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
        archive_write_header(writer, entry);
        if (!item.data.empty())
            archive_write_data(writer, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

TEST(UpdateUnpack, EntryNames)
{
    // Two dots are refused as a whole segment, so a..b passes while a/.. does not, even though it
    // would stay inside. Control characters such as a line end or a tab are refused too.
    for (auto name : { "Fernwick", "app/Fernwick", "a/./b", "a..b/c", "x/" })
        EXPECT_FALSE(refused_entry_name(name)) << name;
    for (auto name : { "", "/etc/passwd", "../x", "a/../../x", "a/..", "a\nb", "a\tb" })
        EXPECT_TRUE(refused_entry_name(name)) << name;
}

TEST(UpdateUnpack, PlainFilesAndFoldersWithMaskedModes)
{
    UpdateFolder folder;
    write_zip(folder.path / "p.zip", { { "app/", "", AE_IFDIR, 0777 },
                                       { "app/Fernwick", "run me", AE_IFREG, 04777 },
                                       { "app/games/g1/game.json", "{}", AE_IFREG, 0666 } });
    auto done = unpack_package(folder.path / "p.zip", folder.path / "x", 1 << 20);
    ASSERT_TRUE(done) << done.error();
    struct stat exe {}, data {};
    ::stat((folder.path / "x/app/Fernwick").c_str(), &exe);
    ::stat((folder.path / "x/app/games/g1/game.json").c_str(), &data);
    // The set-user-id bit and the write bits of group and others are gone: 04777 became 0755 and
    // 0666 became 0644.
    EXPECT_EQ(exe.st_mode & 07777, 0755u);
    EXPECT_EQ(data.st_mode & 07777, 0644u);
    EXPECT_EQ(read_text(folder.path / "x/app/Fernwick"), "run me");
    EXPECT_EQ(find_package_root(folder.path / "x", "Fernwick"), folder.path / "x/app");
    EXPECT_EQ(find_package_root(folder.path / "x/app", "Fernwick"), folder.path / "x/app");
    EXPECT_FALSE(find_package_root(folder.path / "x", "Other"));
    // A top-level folder of the program's name is where the program is, not the program.
    fs::rename(folder.path / "x/app", folder.path / "x/Fernwick");
    EXPECT_EQ(find_package_root(folder.path / "x", "Fernwick"), folder.path / "x/Fernwick");
}

TEST(UpdateUnpack, RefusesWhatLeavesTheFolderOrIsNoPlainFile)
{
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    std::vector<Case> cases {
        { "dot-dot", { { "../escape", "x" } } },
        { "absolute", { { "/tmp/escape", "x" } } },
        { "symlink", { { "link", "", AE_IFLNK, 0777, "/etc" } } },
        { "too large", { { "big", std::string(2048, 'z') } } },
    };
    for (const auto& item : cases) {
        UpdateFolder folder;
        write_zip(folder.path / "p.zip", item.entries);
        auto done = unpack_package(folder.path / "p.zip", folder.path / "x", 1024);
        EXPECT_FALSE(done) << item.what;
        if (!done) {
            EXPECT_TRUE(done.error().starts_with("Giải nén lỗi")) << done.error();
        }
        // The package is unpacked into x, so ../escape would land right here beside it.
        EXPECT_FALSE(fs::exists(folder.path / "escape")) << item.what;
    }
    UpdateFolder folder;
    write_text(folder.path / "p.zip", "not a zip");
    EXPECT_EQ(unpack_package(folder.path / "p.zip", folder.path / "x", 1024).error(), "Giải nén lỗi");
}

TEST(UpdateLaunch, TheScriptRunsInItsOwnSessionAndIsNoChildOfOurs)
{
    UpdateFolder folder;
    // $$ is the shell's own id, and the file is moved into place once complete, so the poll below
    // does not read half a line.
    auto started = spawn_orphan({ "/bin/sh", "-c", "cat /proc/$$/stat > stat.txt.tmp && mv stat.txt.tmp stat.txt" }, folder.path);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 200 && !fs::exists(folder.path / "stat.txt"); ++i)
        ::usleep(20'000);
    std::string stat = read_text(folder.path / "stat.txt");
    ASSERT_FALSE(stat.empty());
    // After the last ) come the state, the parent, the group and the session; the name before it
    // may hold blanks or brackets of its own.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    int parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(parent, ::getpid());

    auto missing = spawn_orphan({ "/nonexistent/program" }, folder.path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::strerror(ENOENT));
    EXPECT_FALSE(spawn_orphan({ "/bin/true" }, folder.path / "no-such-folder"));
}

// Runs the update script for real on two folders; the "program" records how it was started.
struct ScriptRun {
    UpdateFolder folder;
    // folder is declared first because these three are built from its path. The package lies under
    // work/x, the folder that the script clears after a success.
    fs::path src = folder.path / "work/x/pkg";
    fs::path dst = folder.path / "install";
    fs::path work = folder.path / "work";
    std::string program(std::string_view version) const
    {
        // The program writes its arguments, one a line, to started.txt in its own folder; the
        // version comment tells old from new after a copy.
        return fmt::format("#!/bin/sh\n# {}\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.txt\"\n", version);
    }
    int run(int pid, std::uint64_t ticks)
    {
        fs::create_directories(work);
        auto script = write_update_script(work);
        EXPECT_TRUE(script);
        UpdateScriptValues values { src, dst, "Fernwick", work / "update.log", pid, ticks, work };
        // The pauses are set to 0 through the environment so that the tests do not sit them out.
        // The single quotes below keep each argument whole, and hold as long as none contains such
        // a quote itself.
        std::string command = "FW_UPDATE_SETTLE_PAUSE=0 FW_UPDATE_RETRY_PAUSE=0 /bin/sh";
        command += " '" + script->string() + "'";
        for (const auto& arg : update_script_arguments(values))
            command += " '" + arg + "'";
        return std::system(command.c_str());
    }
};

TEST(UpdateScript, CopiesOverTheInstallationKeepsDataAndMovesMissingGamesAside)
{
    ScriptRun run;
    write_text(run.dst / "Fernwick", run.program("old"), 0755);
    write_text(run.dst / "data/settings.json", "mine");
    write_text(run.dst / "games/g1/game.json", "old g1");
    write_text(run.dst / "games/old3/game.json", "old3");
    write_text(run.dst / "keep.txt", "stays");
    write_text(run.src / "Fernwick", run.program("new"), 0755);
    write_text(run.src / "data/settings.json", "theirs");
    write_text(run.src / "games/g1/game.json", "new g1");
    write_text(run.src / "games/g2/game.json", "new g2");
    write_text(run.src / "games/g2/data/x.json", "nested data is skipped too");

    // Our own id with another start time: a process that only reuses the id is not waited for.
    EXPECT_EQ(run.run(::getpid(), 1), 0);
    EXPECT_EQ(read_text(run.dst / "started.txt"), "--updated\n");
    EXPECT_NE(read_text(run.dst / "Fernwick").find("# new"), std::string::npos);
    // data in the installation belongs to the user, so it is not overwritten, and a data folder
    // deeper in the package is not copied either.
    EXPECT_EQ(read_text(run.dst / "data/settings.json"), "mine");
    EXPECT_EQ(read_text(run.dst / "games/g1/game.json"), "new g1");
    EXPECT_EQ(read_text(run.dst / "games/g2/game.json"), "new g2");
    EXPECT_FALSE(fs::exists(run.dst / "games/g2/data"));
    EXPECT_EQ(read_text(run.dst / "keep.txt"), "stays");
    EXPECT_FALSE(fs::exists(run.dst / "games/old3"));
    // The name of the folder under old-games is not known here, so its single entry is looked up.
    // Games that the package lacks are kept there instead of being deleted.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(run.dst / "data/old-games"))
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0] / "old3/game.json"), "old3");
    EXPECT_FALSE(fs::exists(run.work / "x"));
    std::string log = read_text(run.work / "update.log");
    EXPECT_NE(log.find("bat dau cap nhat"), std::string::npos) << log;
    EXPECT_NE(log.find("xong ok=true code=0"), std::string::npos) << log;
}

TEST(UpdateScript, AFailedCopyPutsTheOldFilesBackAndKeepsEveryGame)
{
    ScriptRun run;
    write_text(run.dst / "Fernwick", run.program("old"), 0755);
    write_text(run.dst / "a.txt", "old a");
    // A folder where the package has a file: that copy cannot succeed.
    fs::create_directories(run.dst / "z.bin");
    write_text(run.dst / "games/old3/game.json", "old3");
    write_text(run.src / "Fernwick", run.program("new"), 0755);
    write_text(run.src / "a.txt", "new a");
    write_text(run.src / "z.bin", "file");
    write_text(run.src / "games/g1/game.json", "g1");

    // The script ends with 0 even when the copy failed; the outcome shows in the restart argument
    // and in the log.
    EXPECT_EQ(run.run(::getpid(), 1), 0);
    EXPECT_EQ(read_text(run.dst / "started.txt"), "--update-failed\n");
    EXPECT_NE(read_text(run.dst / "Fernwick").find("# old"), std::string::npos);
    EXPECT_EQ(read_text(run.dst / "a.txt"), "old a");
    EXPECT_TRUE(fs::exists(run.dst / "games/old3/game.json"));
    // The unpacked package stays after a failure, whereas a success removes it.
    EXPECT_TRUE(fs::exists(run.work / "x"));
    EXPECT_NE(read_text(run.work / "update.log").find("xong ok=false"), std::string::npos);
}

// The old program, forked: it lives until the script has begun and 700 ms more, and
// fails when the new one was started while it lived. With `leader_first`, its main
// thread ends at once and another thread lives on, as a program's threads do while
// it exits on a loaded machine: the files it holds are not free before that thread ends.
pid_t fork_old_program(const ScriptRun& run, bool leader_first)
{
    // The child must not return into the test framework, or the tests after this one would run
    // twice; each of its paths below ends in an exit call.
    pid_t child = ::fork();
    if (child != 0)
        return child;
    struct Paths {
        fs::path log, started;
    };
    // On the heap and not freed, because the second thread still reads it after the main thread
    // has ended.
    auto* paths = new Paths { run.work / "update.log", run.dst / "started.txt" };
    auto wait_and_judge = [](void* data) -> void* {
        auto* paths = static_cast<Paths*>(data);
        for (int i = 0; i < 40 && !fs::exists(paths->log); ++i)
            ::usleep(50'000);
        ::usleep(700'000);
        ::_exit(fs::exists(paths->started) ? 1 : 0);
    };
    // This call does not return, as it ends in _exit, which takes the whole process with all its
    // threads.
    if (!leader_first)
        wait_and_judge(paths);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait_and_judge, paths) != 0)
        ::_exit(2);
    // The main thread alone ends, without unwinding the test's frames.
    ::syscall(SYS_exit, 0);
    ::_exit(3);
}

TEST(UpdateScript, WaitsForTheProgramWithItsStartTimeUntilItsLastThreadHasEnded)
{
    for (bool leader_first : { false, true }) {
        SCOPED_TRACE(leader_first ? "main thread ends first" : "one thread");
        ScriptRun run;
        write_text(run.dst / "Fernwick", run.program("old"), 0755);
        write_text(run.src / "Fernwick", run.program("new"), 0755);
        pid_t child = fork_old_program(run, leader_first);
        // The child is not reaped before waitpid below, so its /proc entry can be read even if its
        // main thread has ended already, and its id cannot pass to another process meanwhile.
        auto stat = read_text(fmt::format("/proc/{}/stat", child));
        auto ticks = parse_start_ticks(stat);
        ASSERT_TRUE(ticks);
        // With the main thread gone first, its state is already Z while the other thread lives, so
        // that letter alone cannot tell the script that the program has ended.
        EXPECT_EQ(run.run(child, *ticks), 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program was started while the old one ran";
        EXPECT_EQ(read_text(run.dst / "started.txt"), "--updated\n");
    }
}

// The log once it holds `text`, or as it is after 20 s.
std::string log_with(const ScriptRun& run, std::string_view text)
{
    std::string log;
    for (int i = 0; i < 400; ++i) {
        log = read_text(run.work / "update.log");
        if (log.find(text) != std::string::npos)
            break;
        ::usleep(50'000);
    }
    return log;
}

TEST(UpdateScript, ARestartThatFailsOrEndsAtOnceIsInTheLog)
{
    struct Case {
        const char* name;
        std::string program;
        mode_t mode;
        std::vector<std::string> logged;
    };
    // A file without the execute bit is logged as one that cannot be run, while a missing
    // interpreter or an early exit passes the start and shows as an end soon after. What the
    // program says on standard error goes to the log, here with $1 filled in as --updated.
    const std::vector<Case> cases {
        { "not runnable", "#!/bin/sh\n", 0644, { "khong mo lai duoc app: ", "/Fernwick khong chay duoc" } },
        { "no interpreter", "#!/nonexistent/sh\n", 0755, { "mo lai app --updated", "app mo lai da dong" } },
        { "ends with words", "#!/bin/sh\necho \"$1: cannot open display\" >&2\nexit 1\n", 0755,
          { "mo lai app --updated", "--updated: cannot open display\n", "app mo lai da dong" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRun run;
        write_text(run.dst / "Fernwick", run.program("old"), 0755);
        write_text(run.src / "Fernwick", c.program, c.mode);
        run.run(::getpid(), 1);
        // The last expected text is the one to wait for, since it may be written after the script
        // has returned.
        std::string log = log_with(run, c.logged.back());
        for (const auto& text : c.logged)
            EXPECT_NE(log.find(text), std::string::npos) << text << " in\n" << log;
        EXPECT_FALSE(fs::exists(run.work / "restart.err"));
    }
    // A program that is told nothing to say leaves only its start and end in the log.
    ScriptRun quiet;
    write_text(quiet.dst / "Fernwick", quiet.program("old"), 0755);
    write_text(quiet.src / "Fernwick", quiet.program("new"), 0755);
    EXPECT_EQ(quiet.run(::getpid(), 1), 0);
    std::string log = log_with(quiet, "app mo lai da dong");
    auto start = log.find("mo lai app --updated\n");
    ASSERT_NE(start, std::string::npos) << log;
    auto rest = log.substr(start + std::string_view("mo lai app --updated\n").size());
    // The first line end of the rest is also its last character, so just one line follows the
    // start. Empty text would pass this too, because size() - 1 wraps round to npos, and so the
    // next check is needed.
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << log;
    EXPECT_NE(rest.find("app mo lai da dong"), std::string::npos) << log;
}

}
