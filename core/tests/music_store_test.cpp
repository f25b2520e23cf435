/*
 * Exercises the music store on real folders: scanning, play order, copying and staging of files,
 * links, and the fetching of the yt-dlp tool. Each test gets its own random root, which holds the
 * songs, the plan file and the tool's folder, and opens stores on it through the fixture. The tool
 * is a copied fixture, a padded copy served by a fake HTTP server, or absent, depending on the
 * test. Events from the stores of one test gather in one locked log. Changes to `settings` have to
 * come before open(), which hands them to the store.
 */
#include "base/json.hpp"
#include "base/random.hpp"
#include "music/add_links.hpp"
#include "music/download_worker.hpp"
#include "music/open_store.hpp"
#include "music/staged_file.hpp"
#include "music/store_edits.hpp"
#include "source_dir.hpp"
#include "music/music_settings.hpp"
#include "music/ytdlp_tool.hpp"
#include "test_support.hpp"
#include "tiktok_fakes.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Shared by the fixture and the event callbacks of its stores, so `events` is read and written
// only with `lock` held.
struct EventLog {
    std::mutex lock;
    std::vector<MusicEvent> events;
    // Leaves out events of other kinds and joins level and text, as in "ok:Đã tải xong công cụ
    // YouTube."; the result is a copy, so callers compare it without holding the lock.
    std::vector<std::string> logs()
    {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (auto const& event : events)
            if (event.kind == MusicEvent::Kind::log)
                out.push_back(event.level + ":" + event.text);
        return out;
    }
};

// Missing parent folders are made first, so a test can name a nested path directly. An existing
// file is overwritten, and the temporary stream closes at the end of its statement, so the content
// can be read back at once.
void write_file(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a missing one shows up as a failed
// comparison.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 20 ms for up to 30 seconds, for results that a worker produces in its own time. The
// condition runs on the calling thread and may run many times, so it should only look at state.
template<class Condition>
bool eventually(Condition condition)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, since the condition may have come true during the final sleep.
    return condition();
}

class MusicStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Workers of opened stores wait long enough for a test to set things up.
        settings.first_worker_delay = std::chrono::hours(1);
        // With this path leading nowhere, a yt-dlp installed on the machine cannot take the place
        // of the one under root/bin.
        settings.system_ytdlp = "/nonexistent/yt-dlp";
        settings.release_base = "http://127.0.0.1:9";
        root = fs::temp_directory_path() / ("fw-music-" + random_id(10));
        fs::create_directories(root);
    }
    void TearDown() override
    {
        // The error_code form does not throw, so a failed cleanup does not fail the test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The plan file sits beside the music folder and takes its name: root/music goes with
    // root/music-plan.json, which tests write before opening or read afterwards. The URL prefix
    // has extra slashes on purpose; the scan test expects them trimmed to "/_music".
    std::shared_ptr<MusicStore> open(const fs::path& dir)
    {
        // The callback holds its own reference to the log and none to the fixture, so an event
        // that comes late still has a live log to go to.
        auto log = events;
        return music_open_store({ dir, "/_music///", root / (dir.filename().string() + "-plan.json"), root / "bin", settings },
            [log](const MusicEvent& event) {
                std::lock_guard guard(log->lock);
                log->events.push_back(event);
            });
    }
    std::shared_ptr<MusicStore> open() { return open(root / "music"); }
    // Puts the fixture where the store looks for its tool, with a `mode` file beside it. Call it
    // before anything that needs the tool, or the store will try to fetch one.
    void install_fake_tool(const std::string& mode = "ok")
    {
        fs::create_directories(root / "bin");
        fs::copy_file(source_dir() / "tests/fixtures/music/fake-yt-dlp", root / "bin/yt-dlp",
            fs::copy_options::overwrite_existing);
        write_file(root / "bin/mode", mode);
    }
    // Reads the calls recorded beside the fake tool, one JSON value to a line, oldest first. Each
    // line must parse, as the result is dereferenced unchecked.
    std::vector<Json> calls()
    {
        std::vector<Json> out;
        std::ifstream in(root / "bin/calls.jsonl");
        for (std::string line; std::getline(in, line);)
            out.push_back(*parse_json(line));
        return out;
    }
    // Builds the full entry list anew on each call, so a polling test sees the current state; an
    // unknown key gives a null value.
    static Json entry(MusicStore& store, const std::string& key)
    {
        for (auto& item : music_entries(store))
            if (item["key"] == key)
                return item;
        return nullptr;
    }

    fs::path root;
    MusicSettings settings;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
};

} // namespace

TEST_F(MusicStoreTest, ScanSortsAndSignsTheFolders)
{
    write_file(root / "music/B.mp3", "bb");
    write_file(root / "music/a.mp3", "a");
    write_file(root / "music/C.MP3", "ccc");
    write_file(root / "music/notes.txt", "x");
    fs::create_directories(root / "music/x.mp3");
    auto store = open();
    // The order ignores case: plain byte order would put B and C before a. The text file is left
    // out, and so is the folder x.mp3, whose name alone would pass.
    EXPECT_EQ(music_keys(*store), (std::vector<std::string> { "f:a.mp3", "f:B.mp3", "f:C.MP3" }));
    EXPECT_FALSE(music_scan(*store));
    // Opening has already scanned, so a scan reports true only once something changes. An
    // unfinished download in yt/ is enough, though it adds no song.
    write_file(root / "music/yt/abc.m4a.part", "p");
    EXPECT_TRUE(music_scan(*store));
    EXPECT_FALSE(music_scan(*store));
    // Songs come as name:size joined by "|", then "#" and the names found in yt/. The sizes 1, 2
    // and 3 are the lengths of "a", "bb" and "ccc".
    EXPECT_EQ(store->state.scan_signature, "a.mp3:1|B.mp3:2|C.MP3:3#abc.m4a.part");
    EXPECT_EQ(store->url_base, "/_music");
}

TEST_F(MusicStoreTest, PlayOrderAndPlanFile)
{
    write_file(root / "music/a.mp3", "a");
    write_file(root / "music/b.mp3", "b");
    // A plan with faults: a repeated key, a key whose file is gone, a fractional duration, an id
    // of the wrong form, and two songs (YYYYYYYYYYY and a.mp3) that the order does not mention.
    write_file(root / "music-plan.json",
        R"({"order":["f:b.mp3","yt:XXXXXXXXXXX","f:gone.mp3","f:b.mp3"],"off":["f:gone.mp3","f:a.mp3"],)"
        R"("yt":{"XXXXXXXXXXX":{"title":"Ca khúc","author":"Ai","duration":200,"added":5},"YYYYYYYYYYY":{"duration":1.5},"bad id":{}}})");
    auto store = open();
    // The repeat and the missing file drop out, and the songs the plan did not order follow at the
    // end, the video before the file.
    EXPECT_EQ(music_keys(*store), (std::vector<std::string> { "f:b.mp3", "yt:XXXXXXXXXXX", "yt:YYYYYYYYYYY", "f:a.mp3" }));
    music_toggle(*store, "f:b.mp3", false);
    // Switching off twice must leave one entry in "off". The saved plan is also the cleaned one:
    // gone.mp3 and "bad id" have disappeared, and the duration 1.5 has become 0.
    music_toggle(*store, "f:b.mp3", false);
    EXPECT_EQ(read_file(root / "music-plan.json"),
        R"({"order":["f:b.mp3","yt:XXXXXXXXXXX","yt:YYYYYYYYYYY","f:a.mp3"],"off":["f:a.mp3","f:b.mp3"],)"
        R"("yt":{"XXXXXXXXXXX":{"title":"Ca khúc","author":"Ai","duration":200,"added":5},)"
        R"("YYYYYYYYYYY":{"title":"","author":"","duration":0,"added":0}}})");
    // A partial order is allowed: the unknown key and the repeat are skipped, and the songs not
    // named keep their former order behind the named ones.
    music_set_order(*store, { "f:a.mp3", "nope", "f:a.mp3", "yt:YYYYYYYYYYY" });
    EXPECT_EQ(music_keys(*store), (std::vector<std::string> { "f:a.mp3", "yt:YYYYYYYYYYY", "f:b.mp3", "yt:XXXXXXXXXXX" }));

    auto entries = music_entries(*store);
    // A video without a title shows its id instead, while the plan file keeps the title empty. `n`
    // counts from 1, so index 1 carries 2.
    EXPECT_EQ(json_dump(entries[1]),
        R"({"key":"yt:YYYYYYYYYYY","n":2,"kind":"yt","id":"YYYYYYYYYYY","title":"YYYYYYYYYYY","author":"","duration":0,"on":true,)"
        R"("state":"queued","pct":0,"error":"","size":0,"url":""})");
    // Of the four songs, a.mp3 is still off and neither video has been downloaded, so b.mp3 alone
    // can play. It keeps its number 3 from the full list instead of being renumbered to 1.
    music_toggle(*store, "f:b.mp3", true);
    auto playable = music_playable(*store);
    ASSERT_EQ(playable.size(), 1u);
    EXPECT_EQ(playable[0]["key"], "f:b.mp3");
    EXPECT_EQ(playable[0]["n"], 3);
}

TEST_F(MusicStoreTest, AddFilesCopiesSongsOnly)
{
    write_file(root / "src/one.mp3", "1");
    write_file(root / "src/two.flac", "22");
    write_file(root / "src/readme.txt", "x");
    // A fifo would hold the line until somebody wrote to it; only regular files are copied.
    ASSERT_EQ(::mkfifo((root / "src/pipe.mp3").c_str(), 0600), 0);
    auto store = open();
    auto copied = music_add_files(*store, { (root / "src/readme.txt").string(), (root / "src/missing.mp3").string(),
                                              (root / "src/pipe.mp3").string(), (root / "src/one.mp3").string(),
                                              (root / "src/two.flac").string(), (root / "src/one.mp3").string() });
    // Six paths give two copies: the text file, the missing file, the fifo and the second one.mp3
    // are passed over without stopping the rest.
    EXPECT_EQ(copied, 2u);
    EXPECT_EQ(music_keys(*store), (std::vector<std::string> { "f:one.mp3", "f:two.flac" }));
}

// A song lands whole under a name nobody holds, or not at all: nothing replaced, nothing
// written through a link, no temporary left behind when the writing fails.
TEST_F(MusicStoreTest, StagedWritesTakeOnlyFreeNamesAndLeaveNothingBehind)
{
    auto dir = root / "music";
    write_file(dir / "taken.mp3", "mine");
    write_file(root / "outside.mp3", "outside");
    fs::create_directories(dir);
    fs::create_symlink(root / "outside.mp3", dir / "link.mp3");
    // Makes a fill step that writes the bytes to the descriptor it is given and treats a short
    // write as an error.
    auto fill = [](std::string bytes) {
        return [bytes](int fd, const fs::path&) -> std::expected<void, std::string> {
            if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                return std::unexpected(std::string("short"));
            return {};
        };
    };
    // Fails after four bytes are already written, so there is a partial temporary file to clear
    // away.
    auto failing = [](int fd, const fs::path&) -> std::expected<void, std::string> {
        EXPECT_EQ(::write(fd, "half", 4), 4);
        return std::unexpected(std::string("Ổ đĩa đầy"));
    };
    struct Row {
        std::string name;
        StagedFill fill;
        bool written;
    };
    std::vector<Row> rows { { "new.mp3", fill("fresh"), true }, { "taken.mp3", fill("other"), false },
        { "link.mp3", fill("other"), false }, { "cut.mp3", failing, false } };
    for (auto const& row : rows) {
        auto outcome = write_staged_file(dir, row.name, row.fill);
        EXPECT_EQ(outcome.has_value(), row.written) << row.name;
        // The fill step's own message must reach the caller unchanged.
        if (row.name == "cut.mp3")
            EXPECT_EQ(outcome.error(), "Ổ đĩa đầy");
    }
    EXPECT_EQ(read_file(dir / "new.mp3"), "fresh");
    EXPECT_EQ(read_file(dir / "taken.mp3"), "mine");
    EXPECT_EQ(read_file(root / "outside.mp3"), "outside");
    EXPECT_TRUE(fs::is_symlink(dir / "link.mp3"));
    EXPECT_FALSE(fs::exists(dir / "cut.mp3"));
    // The exact listing, not just the absence of cut.mp3, shows that no temporary file of any name
    // stayed behind.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "link.mp3", "new.mp3", "taken.mp3" }));

    // What a killed writer left goes at the next opening; look-alikes and folders stay.
    write_file(dir / ".dang-luu-0123456789abcdef.tmp", "cut");
    write_file(dir / ".dang-luu-0123456789ABCDEF.tmp", "user's");
    write_file(dir / ".dang-luu-short.tmp", "user's");
    fs::create_directories(dir / ".dang-luu-folder0000000000.tmp");
    // The maker and the recogniser of temporary names have to agree; otherwise leftovers would
    // never be cleared at opening.
    EXPECT_TRUE(is_staged_name(staged_path(dir).filename().string()));
    // Opened only for its clearing, which must be done by the time open() returns, as the checks
    // follow without waiting. The one name removed has 16 lowercase hex digits; the uppercase and
    // the short name do not match.
    open(dir);
    EXPECT_FALSE(fs::exists(dir / ".dang-luu-0123456789abcdef.tmp"));
    EXPECT_TRUE(fs::exists(dir / ".dang-luu-0123456789ABCDEF.tmp"));
    EXPECT_TRUE(fs::exists(dir / ".dang-luu-short.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / ".dang-luu-folder0000000000.tmp"));
}

TEST_F(MusicStoreTest, LinksAddVideosAndExpandPlaylists)
{
    install_fake_tool();
    auto store = open();
    // Runs the asynchronous call to its end, so each check sees the finished result.
    auto add = [&](std::string text) { return run_sync(music_add_links(store, std::move(text))); };
    EXPECT_EQ(add("").error(), "Dán link YouTube vào ô trước.");
    EXPECT_EQ(add("hello").error(), "Link không phải YouTube. Dán link bài hát hoặc playlist YouTube.");
    EXPECT_EQ(add("https://www.youtube.com/playlist?list=PLAAAAAAAAAAAA").error(), "[youtube:tab] This playlist does not exist");

    // Two usable entries among four: "short" is no video id and "x" is no object. The first has an
    // empty channel beside an uploader, the second no channel at all.
    write_file(root / "bin/listing.json",
        R"({"entries":[{"id":"CCCCCCCCCCC","title":"Một","channel":"","uploader":"U","duration":212.5},)"
        R"({"id":"short"},{"id":"DDDDDDDDDDD","uploader":"U2","duration":null},"x"]})");
    auto result = add("https://youtu.be/AAAAAAAAAAA word https://www.youtube.com/playlist?list=PLAAAAAAAAAAAA");
    ASSERT_TRUE(result);
    // One video from the first link and two from the playlist make 3; the plain word and the
    // unusable entries count neither as duplicates nor as errors.
    EXPECT_EQ(json_dump(result->to_json()), R"({"added":3,"dup":0,"errors":[]})");
    EXPECT_EQ(json_dump(add("https://youtu.be/AAAAAAAAAAA")->to_json()), R"({"added":0,"dup":1,"errors":[]})");
    {
        // The store's workers share this state, so it is read under the store's lock; the braces
        // release it before the next add needs the store.
        std::lock_guard guard(store->lock);
        ASSERT_EQ(store->state.yt.size(), 3u);
        EXPECT_EQ(store->state.yt[1].meta.title, "Một");
        // A channel that is present but empty still wins over the uploader; only a missing one
        // falls back, as with "U2" below. The duration 212.5 is rounded up to 213.
        EXPECT_EQ(store->state.yt[1].meta.author, "");
        EXPECT_EQ(store->state.yt[1].meta.duration, 213);
        EXPECT_EQ(store->state.yt[2].meta.author, "U2");
    }
    // Both playlist calls so far used the same address, so the first record has the same arguments
    // whichever of them made it.
    auto listing = calls().front();
    EXPECT_EQ(listing["argv"], (Json { "--no-warnings", "--no-color", "--encoding", "utf-8", "--flat-playlist", "--dump-single-json",
                                   "https://www.youtube.com/playlist?list=PLAAAAAAAAAAAA" }));
    write_file(root / "bin/listing.json", R"({"entries":[]})");
    EXPECT_EQ(add("https://www.youtube.com/playlist?list=PLBBBBBBBBBBBB").error(), "Playlist trống hoặc ở chế độ riêng tư.");
    music_stop(*store);
}

TEST_F(MusicStoreTest, AMissingToolIsFetchedOnlyFromTheReleaseAddress)
{
    // Nothing listens on the configured address: the fetch fails and says so.
    auto store = open();
    std::uint64_t added = 0, dup = 0;
    music_add_yt_item(*store, "AAAAAAAAAAA", {}, added, dup);
    // Started by hand, because the delay set in SetUp would hold the first worker back for an
    // hour.
    music_spawn_worker(store);
    ASSERT_TRUE(eventually([&] { return entry(*store, "yt:AAAAAAAAAAA")["state"] == "error"; }));
    auto state = music_state(*store);
    EXPECT_EQ(state["tool"]["state"], "error");
    auto error = state["tool"]["error"].get<std::string>();
    // The reason in the parentheses depends on the network error, so only the fixed text around it
    // is compared.
    EXPECT_TRUE(error.starts_with("Không tải được công cụ YouTube (")) << error;
    EXPECT_TRUE(error.ends_with("). Kiểm tra mạng rồi bấm Thử lại.")) << error;
    EXPECT_EQ(entry(*store, "yt:AAAAAAAAAAA")["error"], error);
    EXPECT_FALSE(fs::exists(root / "bin/yt-dlp"));
    EXPECT_FALSE(fs::exists(root / "bin/yt-dlp.tmp"));
    // Retrying clears the tool's error as well, putting it back to "none" so that a fetch can be
    // tried again.
    music_retry(*store, "");
    EXPECT_EQ(music_state(*store)["tool"]["state"], "none");
    music_stop(*store);
}

namespace {

// Two digits for each byte, zero-padded, so 0x0a gives "0a" and a SHA-256 digest is 64 characters
// long, the form used in the checksum list.
std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

} // namespace

TEST_F(MusicStoreTest, TheToolIsFetchedCheckedAndMadeRunnable)
{
    // The stand-in tool, grown past the smallest size a real build has.
    auto tool = read_file(source_dir() / "tests/fixtures/music/fake-yt-dlp") + "\n//" + std::string(1'100'000, 'x') + "\n";
    std::string served_digest;
    int tool_status = 200;
    // The handler captures by reference, so each case changes the replies just by setting
    // tool_status and served_digest. The checksum list names two files, and the digest must be the
    // one for yt-dlp, not yt-dlp.exe.
    tiktok_test::FakeHttpServer release([&](const tiktok_test::RecordedRequest& request) {
        if (request.target == "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp")
            return tiktok_test::FakeReply { tool_status, {}, tool };
        if (request.target == "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS")
            return tiktok_test::FakeReply { 200, {}, served_digest + "  yt-dlp\n" + std::string(64, '0') + "  yt-dlp.exe\n" };
        return tiktok_test::FakeReply { 404 };
    });
    settings.release_base = release.base();
    struct Case {
        int status;
        std::string digest;
        std::string reason; // "" for success
    };
    // The success has to come last: it leaves the tool in root/bin, where the failing cases expect
    // none, and the part after the loop relies on it. The first case has the right digest and
    // fails on status alone; the second is complete but does not match.
    const Case cases[] = {
        { 404, sha256_hex(tool), "HTTP 404" },
        { 200, std::string(64, 'a'), "file tải về không đúng" },
        { 200, sha256_hex(tool), "" },
    };
    for (auto const& c : cases) {
        tool_status = c.status;
        served_digest = c.digest;
        auto store = open();
        auto outcome = run_sync(ensure_ytdlp(store));
        auto tool_state = music_state(*store)["tool"];
        if (c.reason.empty()) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(*outcome, root / "bin/yt-dlp");
            EXPECT_EQ(fs::status(root / "bin/yt-dlp").permissions() & fs::perms::all, fs::perms(0755));
            EXPECT_EQ(json_dump(tool_state), R"({"state":"ready","pct":100,"error":""})");
        } else {
            auto message = "Không tải được công cụ YouTube (" + c.reason + "). Kiểm tra mạng rồi bấm Thử lại.";
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), message);
            EXPECT_EQ(tool_state["state"], "error");
            EXPECT_EQ(tool_state["error"], message);
            EXPECT_FALSE(fs::exists(root / "bin/yt-dlp"));
        }
        // Holds for success and failure alike: the temporary file is either put in place or
        // removed.
        EXPECT_FALSE(fs::exists(root / "bin/yt-dlp.tmp"));
        music_stop(*store);
    }
    // Present now: no network, status "ready" at 0.
    auto requests = release.requests().size();
    auto store = open();
    ASSERT_TRUE(run_sync(ensure_ytdlp(store)));
    EXPECT_EQ(json_dump(music_state(*store)["tool"]), R"({"state":"ready","pct":0,"error":""})");
    EXPECT_EQ(release.requests().size(), requests);
    // The log spans all the stores opened above, so the first line comes from the 404 case and the
    // last from the successful download.
    EXPECT_EQ(events->logs()[0], "info:Đang tải công cụ YouTube (yt-dlp) lần đầu…");
    EXPECT_EQ(events->logs().back(), "ok:Đã tải xong công cụ YouTube.");
}
