// The music library as a line reaches it: a script's own stores through __fw, and
// the line's shared store through its music.* methods and /_music/.
#include "commands/dispatch.hpp"
#include "game/line_music.hpp"
#include "music/store_edits.hpp"
#include "script_support.hpp"
#include "server/line_routes.hpp"

#include <gtest/gtest.h>

using namespace script_test;
namespace fs = std::filesystem;

namespace {

std::string js_string(const std::string& text)
{
    return json_dump(Json(text));
}

void write_file(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

RpcResult call(TestLine& line, std::string method, Json params = Json::object())
{
    return run_sync(request_line_rpc(*line.line, std::move(method), std::move(params)));
}

struct MusicEnvironment {
    MusicEnvironment()
    {
        setenv("FW_MUSIC_FIRST_WORKER_MS", "3600000", 1);
        setenv("FW_YTDLP_SYSTEM", "/nonexistent/yt-dlp", 1);
        setenv("FW_YTDLP_RELEASE_BASE", "http://127.0.0.1:9", 1);
    }
};

} // namespace

TEST(MusicHost, ScriptStoresByHandle)
{
    MusicEnvironment environment;
    auto root = fresh_folder("music-host");
    TestLine line(360);
    auto text = line.run([&](LineEngine& engine) {
        return evaluate_text(engine, "const root = " + js_string(root.string()) + R"(;
            import { Music, parseLinks, AUDIO_EXT } from 'fw:music';
            const out = [];
            const one = new Music({ dir: root + '/one', planFile: root + '/one.json', binDir: root + '/bin' });
            const two = new Music({ dir: root + '/two', planFile: root + '/two.json', binDir: root + '/bin' });
            out.push(one.h, two.h);
            out.push(one.addData('Bài ca.MP3', new Uint8Array([1, 2, 3])), one.addData('Bài ca.mp3', new Uint8Array([4, 5, 6])));
            try { one.addData('notes.txt', new Uint8Array([1])); } catch (e) { out.push(e.message); }
            try { one.addData('x.mp3', new Uint8Array([])); } catch (e) { out.push(e.message); }
            out.push(JSON.parse(__fw.musicAddData(one.h, 'y.mp3', [1, 2])).__err);
            out.push(JSON.stringify(one.keys()), one.scan());
            one.toggle('f:Bài ca.mp3');
            out.push(JSON.stringify(one.playable()));
            out.push(JSON.stringify(JSON.parse(__fw.musicCall(one.h, 'Scan', '[]'))));
            out.push(JSON.stringify(JSON.parse(__fw.musicCall(0, 'scan', '[]'))));
            out.push(JSON.stringify(JSON.parse(__fw.musicCall(one.h, 'keys', 'oops'))));
            try { one.remove('f:../one.json'); } catch (e) { out.push(e.message); }
            out.push(JSON.stringify(one.stop()));
            try { one.scan(); } catch (e) { out.push(e.message); }
            out.push(JSON.stringify(two.keys()));
            out.push(JSON.stringify(parseLinks('https://youtu.be/dQw4w9WgXcQ, nope')));
            out.push(AUDIO_EXT.length);
            export default out.join('\n');
        )");
    });
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "1\n2\ntrue\nfalse\n"
                     "Không phải file nhạc (mp3, m4a, wav, ogg, flac…).\nFile rỗng.\nKho nhạc đã đóng\n"
                     "[\"f:Bài ca.mp3\"]\nfalse\n[]\n"
                     "{\"__err\":\"Kho nhạc không có lệnh Scan\"}\n{\"__err\":\"Kho nhạc đã đóng\"}\n[\"f:Bài ca.mp3\"]\n"
                     "Không tìm thấy file nhạc.\nnull\nKho nhạc đã đóng\n[]\n"
                     "{\"items\":[{\"kind\":\"video\",\"id\":\"dQw4w9WgXcQ\"}],\"bad\":1}\n8");
    EXPECT_EQ(read_file(root / "one/Bài ca.mp3"), std::string("\x01\x02\x03"));
    EXPECT_EQ(read_file(root / "one.json"), R"({"order":["f:Bài ca.mp3"],"off":["f:Bài ca.mp3"],"yt":{}})");
}

TEST(MusicHost, AddSettlesThePromiseAndEventsReachTheScript)
{
    MusicEnvironment environment;
    auto root = fresh_folder("music-add");
    TestLine line(361);
    line.run([&](LineEngine& engine) {
        return evaluate_text(engine, "const root = " + js_string(root.string()) + R"(;
            import { Music } from 'fw:music';
            globalThis.seen = [];
            const store = new Music({ dir: root + '/m', planFile: root + '/p.json', binDir: root + '/bin',
              log: (level, text) => globalThis.seen.push(level + ':' + text) });
            store.on('change', () => { globalThis.changes = (globalThis.changes || 0) + 1; });
            store.add('https://youtu.be/dQw4w9WgXcQ').then((r) => { globalThis.added = JSON.stringify(r); });
            store.add('').catch((e) => { globalThis.empty = e.message; });
            globalThis.__host.asyncCall((id) => __fw.musicAdd(99, 'x', id)).catch((e) => { globalThis.closed = e.message; });
            export default 'ok';
        )");
    });
    auto read = [&](const char* name) {
        return line.run([&](LineEngine& engine) { return evaluate_text(engine, std::string("export default String(globalThis.") + name + ");"); });
    };
    ASSERT_TRUE(wait_on_line(line, [&](LineEngine& engine) {
        return evaluate_text(engine, "export default String(!!(globalThis.added && globalThis.empty && globalThis.closed && globalThis.changes));") == "true";
    }));
    EXPECT_EQ(*read("added"), R"({"added":1,"dup":0,"errors":[]})");
    EXPECT_EQ(*read("empty"), "Dán link YouTube vào ô trước.");
    EXPECT_EQ(*read("closed"), "Kho nhạc đã đóng");
}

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

    auto state = call(line, "music.state");
    ASSERT_TRUE(state);
    EXPECT_EQ(json_dump(*state), R"({"ok":true,"game":"","shared":true,"playing":false,"on":true,"vol":60,"duck":25,"ytVol":60,)"
                                 R"("shuffle":true,"files":[],"items":[],"tool":{"state":"none","pct":0,"error":""},"folder":)"
            + json_dump(Json((root / "game/music").string())) + "}");

    auto upload = call(line, "music.upload", { { "name", "Ca khúc.MP3" }, { "data", " AQID " } });
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)["added"], true);
    EXPECT_EQ((*upload)["files"], Json::array({ "/_music/Ca%20kh%C3%BAc.mp3" }));
    EXPECT_EQ((*upload)["playing"], true);
    EXPECT_EQ((*call(line, "music.upload", { { "name", "Ca khúc.mp3" }, { "data", "AQID" } }))["added"], false);
    EXPECT_EQ(call(line, "music.upload", { { "name", "x.mp3" }, { "data", "not base64!" } }).error(), "File rỗng.");
    EXPECT_EQ(call(line, "music.upload", { { "name", "x.txt" }, { "data", "AQID" } }).error(),
        "Không phải file nhạc (mp3, m4a, wav, ogg, flac…).");
    std::string big((62'914'560 / 3 + 1) * 4, 'A');
    EXPECT_EQ(call(line, "music.upload", { { "name", "big.mp3" }, { "data", big } }).error(), "File quá lớn (tối đa 60 MB).");

    write_file(root / "x.mp3", "outside");
    for (auto key : { "f:..\\..\\x.mp3", "f:../../x.mp3" })
        EXPECT_EQ(call(line, "music.remove", { { "key", key } }).error(), "Không tìm thấy file nhạc.") << key;
    EXPECT_TRUE(fs::exists(root / "x.mp3"));

    auto set = call(line, "music.set", { { "vol", 150 }, { "duck", "42" }, { "ytVol", 37.5 }, { "on", "" } });
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["vol"], 100);
    EXPECT_EQ((*set)["duck"], 42);
    EXPECT_EQ((*set)["ytVol"], 37.5);
    EXPECT_EQ((*set)["playing"], false);
    EXPECT_EQ(read_file(root / "game/music-cfg.json"), R"({"on":false,"vol":100,"shuffle":true,"duck":42,"ytVol":37.5})");

    auto toggled = call(line, "music.toggle", { { "key", "f:Ca khúc.mp3" }, { "on", false } });
    EXPECT_EQ((*toggled)["items"][0]["on"], false);
    auto folder = call(line, "music.folder");
    EXPECT_EQ(json_dump(*folder), R"({"ok":true,"folder":)" + json_dump(Json((root / "game/music").string())) + "}");

    auto added = call(line, "music.add", { { "text", "https://youtu.be/dQw4w9WgXcQ https://youtu.be/dQw4w9WgXcQ" } });
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["added"], 1);
    EXPECT_EQ((*added)["dup"], 0);
    EXPECT_EQ((*added)["items"][1]["key"], "yt:dQw4w9WgXcQ");
    EXPECT_EQ(call(line, "music.add", { { "text", "word" } }).error(), "Link không phải YouTube. Dán link bài hát hoặc playlist YouTube.");
    auto ordered = call(line, "music.order", { { "keys", Json::array({ "f:Ca khúc.mp3", "nope" }) } });
    EXPECT_EQ((*ordered)["items"][0]["key"], "f:Ca khúc.mp3");
    EXPECT_TRUE(call(line, "music.retry", { { "key", "" } }));
    EXPECT_TRUE(call(line, "music.remove", { { "key", "f:Ca khúc.mp3" } }));
    EXPECT_FALSE(fs::exists(root / "game/music/Ca khúc.mp3"));

    line.run([&](LineEngine& engine) {
        close_line_music_store(engine);
        return true;
    });
    EXPECT_EQ(call(line, "music.folder").error(), "Chưa mở game, hoặc game này có kho nhạc riêng");
}

TEST(MusicRoutes, SongsAreServedWithRangesWhileAStoreIsOpen)
{
    MusicEnvironment environment;
    auto root = fresh_folder("music-route");
    TestLine line(363);
    auto router = make_line_router(line.line);
    auto get = [&](std::string path, std::string range = "") {
        HttpRequest request;
        request.head.method(http::verb::get);
        request.head.target(path);
        if (!range.empty())
            request.head.set(http::field::range, range);
        request.path = path;
        auto choice = router.choose(http::verb::get, path);
        EXPECT_TRUE(choice.route) << path;
        return run_sync(choice.route->handler(request, choice.match));
    };
    EXPECT_EQ(get("/_music/song.mp3").status, http::status::not_found);

    write_file(root / "game/music/song.mp3", "0123456789");
    write_file(root / "game/secret.mp3", "secret");
    line.run([&](LineEngine& engine) {
        open_line_music_store(engine, root / "game");
        return true;
    });
    write_file(root / "game/music/yt/dQw4w9WgXcQ.m4a", "abc");
    auto whole = get("/_music/song.mp3");
    EXPECT_EQ(whole.status, http::status::ok);
    EXPECT_EQ(whole.body_size(), 10u);
    auto part = get("/_music/song.mp3", "bytes=2-5");
    EXPECT_EQ(part.status, http::status::partial_content);
    EXPECT_EQ(part.body_size(), 4u);
    EXPECT_EQ(get("/_music/yt/dQw4w9WgXcQ.m4a").body_size(), 3u);
    EXPECT_NE(get("/_music/../secret.mp3").status, http::status::ok);
    EXPECT_NE(get("/_music/%2e%2e/secret.mp3").status, http::status::ok);

    line.run([&](LineEngine& engine) {
        close_line_music_store(engine);
        return true;
    });
    EXPECT_EQ(get("/_music/song.mp3").status, http::status::not_found);
}
