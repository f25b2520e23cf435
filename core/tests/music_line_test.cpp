// The line's shared store through its music.* methods: the state's form and the
// settings file. Songs, links and script stores are seen end to end (tests/e2e/music_*).
#include "commands/dispatch.hpp"
#include "game/line_music.hpp"
#include "script_support.hpp"

#include <gtest/gtest.h>

using namespace script_test;
namespace fs = std::filesystem;

namespace {

// Sends the request as a client of the line would and waits for its result, so the tests can be
// written in plain sequence. Method and parameters are taken by value and moved into the request.
RpcResult call(TestLine& line, std::string method, Json params = Json::object())
{
    return run_sync(request_line_rpc(*line.line, std::move(method), std::move(params)));
}

// Must be made before the line and its store. It puts the first worker run an hour off and points
// the tool's path and download base at places that offer nothing, so the state shows the tool as
// "none".
struct MusicEnvironment {
    MusicEnvironment()
    {
        setenv("FW_MUSIC_FIRST_WORKER_MS", "3600000", 1);
        setenv("FW_YTDLP_SYSTEM", "/nonexistent/yt-dlp", 1);
        setenv("FW_YTDLP_RELEASE_BASE", "http://127.0.0.1:9", 1);
    }
};

} // namespace

TEST(MusicMethods, TheLineStoreThroughItsMethods)
{
    MusicEnvironment environment;
    auto root = fresh_folder("music-methods");
    TestLine line(362);
    EXPECT_EQ(call(line, "music.state").error(), "Chưa mở game, hoặc game này có kho nhạc riêng");
    line.run([&](LineEngine& engine) {
        open_line_music_store(engine, root / "game");
        return true;
    });

    // Compared as text, so the defaults and the order of members are both fixed. The folder goes
    // through json_dump to get the same escapes as in the answer.
    auto state = call(line, "music.state");
    ASSERT_TRUE(state);
    EXPECT_EQ(json_dump(*state), R"({"ok":true,"game":"","shared":true,"playing":false,"on":true,"vol":60,"duck":25,"ytVol":60,)"
                                 R"("shuffle":true,"files":[],"items":[],"tool":{"state":"none","pct":0,"error":""},"folder":)"
            + json_dump(Json((root / "game/music").string())) + "}");

    // The extension is stored in lower case and the link is percent-encoded byte by byte: "ú"
    // becomes %C3%BA. Blanks around the data are accepted.
    auto upload = call(line, "music.upload", { { "name", "Ca khúc.MP3" }, { "data", " AQID " } });
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)["files"], Json::array({ "/_music/Ca%20kh%C3%BAc.mp3" }));
    // The store was already on; its first song is what makes it play.
    EXPECT_EQ((*upload)["playing"], true);

    // 150 is cut to 100, the text "42" is read as a number, a fraction is kept, and an empty
    // string counts as off, which stops the playing.
    auto set = call(line, "music.set", { { "vol", 150 }, { "duck", "42" }, { "ytVol", 37.5 }, { "on", "" } });
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["vol"], 100);
    EXPECT_EQ((*set)["duck"], 42);
    EXPECT_EQ((*set)["ytVol"], 37.5);
    EXPECT_EQ((*set)["playing"], false);
    // The file is already up to date when the call returns, and shuffle, which was not sent, keeps
    // its value.
    EXPECT_EQ(read_file(root / "game/music-cfg.json"), R"({"on":false,"vol":100,"shuffle":true,"duck":42,"ytVol":37.5})");

    auto toggled = call(line, "music.toggle", { { "key", "f:Ca khúc.mp3" }, { "on", false } });
    EXPECT_EQ((*toggled)["items"][0]["on"], false);
    auto folder = call(line, "music.folder");
    EXPECT_EQ(json_dump(*folder), R"({"ok":true,"folder":)" + json_dump(Json((root / "game/music").string())) + "}");

    // A key that names no song is passed over without failing the call.
    auto ordered = call(line, "music.order", { { "keys", Json::array({ "f:Ca khúc.mp3", "nope" }) } });
    EXPECT_EQ((*ordered)["items"][0]["key"], "f:Ca khúc.mp3");
    EXPECT_TRUE(call(line, "music.retry", { { "key", "" } }));

    line.run([&](LineEngine& engine) {
        close_line_music_store(engine);
        return true;
    });
    // After closing, the methods answer as they did before the store was opened.
    EXPECT_EQ(call(line, "music.folder").error(), "Chưa mở game, hoặc game này có kho nhạc riêng");
}
