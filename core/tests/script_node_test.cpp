// fw:node and the file, process and encoding host functions under it.
#include "script/encodings.hpp"
#include "script_support.hpp"

#include <algorithm>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

using namespace script_test;
namespace fs = std::filesystem;

namespace {

// Children of this process that have ended but were never waited for.
int zombie_children()
{
    // An all-digit name under /proc is a process, and its stat line gives its state and parent.
    // Reading that leaves the children as they are, where an ordinary wait call would reap the
    // very zombie being looked for.
    int zombies = 0;
    auto self = std::to_string(::getpid());
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = read_file(entry.path() / "stat");
        // The program's name stands in brackets and may itself hold spaces or brackets, so the
        // last ')' is the one that ends it. From "12 (a) b) Z 7 1" the cut leaves "Z 7 1": state
        // Z, parent 7.
        auto close = stat.rfind(')');
        // After the ')' come a space, the state letter, a space and then the parent, whose first
        // digit is at close + 4. A shorter text has no parent to read, and the check also keeps
        // substr within its range.
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (parent == self && state == "Z")
            ++zombies;
    }
    return zombies;
}

std::string js_string(const std::string& text)
{
    // JSON's quotes and escapes also make a valid script literal, so a path with quotes or
    // backslashes can be joined into a script's source.
    return json_dump(Json(text));
}

} // namespace

TEST(NodeFs, RoundTripsListingsStatusAndMissingFiles)
{
    auto root = fresh_folder("fs");
    TestLine line(340);
    auto text = line.run([&](LineEngine& engine) {
        // The first write goes to a/b/c.txt with nothing in the script making a or a/b, so it
        // relies on the write making missing parents. The results leave as one JSON text in the
        // default export.
        return evaluate_text(engine, "const root = " + js_string(root.string()) + R"(;
            import fs from 'fs';
            import { readFile } from 'fs/promises';
            import path from 'path';
            const nested = path.join(root, 'a', 'b', 'c.txt');
            fs.writeFileSync(nested, 'xin chào');
            fs.appendFileSync(nested, Buffer.from([33]));
            fs.writeFileSync(path.join(root, 'a', 'bytes.bin'), new Uint16Array([1, 2, 3]).subarray(1));
            const listing = fs.readdirSync(path.join(root, 'a'), { withFileTypes: true })
              .map((e) => `${e.name}:${e.isDirectory() ? 'dir' : e.isFile() ? 'file' : '?'}`).sort();
            const stat = fs.statSync(nested);
            const folder = fs.statSync(path.join(root, 'a'));
            let missing = '';
            try { fs.readFileSync(path.join(root, 'nope.txt'), 'utf8'); } catch (e) { missing = `${e.code}|${e.message}`; }
            const bytes = fs.readFileSync(path.join(root, 'a', 'bytes.bin'));
            fs.copyFileSync(nested, path.join(root, 'copy.txt'));
            fs.renameSync(path.join(root, 'copy.txt'), path.join(root, 'moved.txt'));
            const moved = fs.readFileSync(path.join(root, 'moved.txt'), { encoding: 'utf8' });
            const text = fs.readFileSync(nested.replace('c.txt', '../b/c.txt'), 'utf8');
            fs.rmSync(path.join(root, 'a'));
            globalThis.later = readFile(path.join(root, 'moved.txt'), 'utf8');
            export default JSON.stringify({
              text,
              size: stat.size, isFile: stat.isFile(), isDir: stat.isDirectory(), mtime: stat.mtime instanceof Date,
              folder: [folder.size, folder.isDirectory()],
              listing, missing, bytes: [...bytes], moved,
              gone: fs.existsSync(path.join(root, 'a')), left: fs.readdirSync(root),
            });
        )");
    });
    // A run that gave no answer becomes empty text, which does not parse, so the test stops here
    // and not at the first field.
    auto parsed = parse_json(text.value_or(""));
    ASSERT_TRUE(parsed) << text.value_or("");
    EXPECT_EQ((*parsed)["text"], "xin chào!");
    // "xin chào" is 9 bytes, since à takes two, and the appended byte 33 is the "!" that makes 10.
    EXPECT_EQ((*parsed)["size"], 10);
    EXPECT_EQ((*parsed)["isFile"], true);
    EXPECT_EQ((*parsed)["isDir"], false);
    EXPECT_EQ((*parsed)["mtime"], true);
    // A folder's size is reported as 0, not as the number of bytes the file system gives for it.
    EXPECT_EQ((*parsed)["folder"], Json::array({ 0, true }));
    EXPECT_EQ((*parsed)["listing"], Json::array({ "b:dir", "bytes.bin:file" }));
    EXPECT_EQ((*parsed)["missing"], "ENOENT|ENOENT: " + (root / "nope.txt").string());
    // The view starts at the second 16-bit item, so it holds 2 and 3, low byte first: 2, 0, 3, 0.
    // Writing the whole buffer would put 1, 0 in front.
    EXPECT_EQ((*parsed)["bytes"], Json::array({ 2, 0, 3, 0 })) << "a view writes only the bytes it shows";
    EXPECT_EQ((*parsed)["moved"], "xin chào!");
    // The field holds what existsSync answered, so false means the folder went, although it still
    // had files in it and rmSync was given no recursive option.
    EXPECT_EQ((*parsed)["gone"], false);
    EXPECT_EQ((*parsed)["left"], Json::array({ "moved.txt" }));
    fs::remove_all(root);
}

TEST(NodeFs, HostFileFunctionsAnswerFailuresAsValues)
{
    auto root = fresh_folder("fsraw");
    fs::create_directories(root / "folder");
    // C3 opens a two-byte character but "(" cannot continue it, and E2 82 is a three-byte
    // character cut off by the end of the file. The read below must turn each of the two into one
    // U+FFFD and keep the letters around them.
    std::ofstream(root / "bad.txt", std::ios::binary) << "a\xC3(b\xE2\x82";
    std::ofstream(root / "empty.bin", std::ios::binary);
    // The link's target does not exist. The exists call follows links, so it must answer false for
    // this one.
    fs::create_symlink(root / "nowhere", root / "broken");
    fs::create_directories(root / "target" / "inner");
    fs::create_directory_symlink(root / "target", root / "link");
    TestLine line(341);
    auto text = line.run([&](LineEngine& engine) {
        // The root gets a closing slash here so that the calls can write r + 'name'. Their order
        // matters: later calls read, replace or remove what earlier ones made, and the checks
        // below find the answers by position.
        return evaluate_text(engine, "const r = " + js_string(root.string() + "/") + R"(;
            export default JSON.stringify([
              __fw.fsExists(''), __fw.fsExists(r + 'broken'), __fw.fsReadText(r + 'folder'),
              __fw.fsReadText(r + 'bad.txt'), __fw.fsReadBytes(r + 'empty.bin').byteLength,
              __fw.fsWrite(r + 'new/deep/x.txt', ''), __fw.fsReadText(r + 'new/deep/x.txt'),
              __fw.fsWrite(r + 'obj.txt', {}), __fw.fsExists(r + 'obj.txt'), __fw.fsWrite(r + 'nul\u0000.txt', 'x'),
              __fw.fsAppend(r + 'made.txt', 'm'), __fw.fsAppend(r + 'no/such/dir.txt', 'm'),
              __fw.fsReaddir(r + 'folder'), __fw.fsReaddir(r + 'bad.txt'),
              JSON.parse(__fw.fsReaddir(r)).filter((e) => e.name === 'link' || e.name === 'target'),
              __fw.fsMkdir(r + 'folder'), __fw.fsRm(r + 'missing'), __fw.fsRm(r + 'link'),
              __fw.fsExists(r + 'target/inner'), __fw.fsCopy(r + 'folder', r + 'copy'), __fw.fsRename(r + 'made.txt', r + 'bad.txt'),
              __fw.fsReadText(r + 'bad.txt'), JSON.parse(__fw.fsStat(r + 'folder')),
            ]);
        )");
    });
    auto parsed = parse_json(text.value_or(""));
    ASSERT_TRUE(parsed) << text.value_or("");
    // Counted from 0, item 14 is the filtered folder listing, sorted here because a folder is read
    // in no fixed order. Item 22 is the folder's status, which loses its time because that differs
    // from run to run.
    Json listing = (*parsed)[14];
    std::sort(listing.begin(), listing.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    (*parsed)[14] = listing;
    (*parsed)[22].erase("mtimeMs");
    // Removing the link must leave target/inner in place, copying a folder is refused, and the
    // rename replaces bad.txt, which then reads "m". A write makes missing folders while an append
    // makes only the file. JSON writes undefined in an array as null, so a null here can stand for
    // either.
    EXPECT_EQ(*parsed, Json::array({ false, false, nullptr, "a\xEF\xBF\xBD(b\xEF\xBF\xBD", 0, true, "", false, false, false, true, false, "[]",
                           nullptr, Json::array({ Json { { "name", "link" }, { "dir", false } }, Json { { "name", "target" }, { "dir", true } } }),
                           nullptr, nullptr, nullptr, true, false, true, "m", Json { { "size", 0 }, { "isFile", false }, { "isDir", true } } }));
    fs::remove_all(root);
}

TEST(NodeEncodings, StrictBase64Table)
{
    struct Case {
        const char* text;
        const char* bytes; // nullptr: refused, which gives an empty buffer
    };
    // Stray bits by example: "aA==" is 011010 000000, whose first eight bits are 'h' and whose
    // last four are 0. "aB==" ends in 000001, so the four bits left over are not 0 and the text is
    // refused.
    const Case cases[] = {
        { "", "" },
        { "aGk=", "hi" },
        { "aGk", nullptr },
        { "aGk==", nullptr },
        { "aA==", "h" },
        { "aB==", nullptr }, // stray low bits
        { "aGl=", nullptr }, // stray low bits
        { "aG k=", nullptr },
        { "aG\nk=", nullptr },
        { "\n aGk= \t", "hi" },
        { "a-k=", nullptr },
        { "a_k=", nullptr },
        { "a=Gk", nullptr },
        { "====", nullptr },
        { "aGVsbG8=", "hello" },
    };
    for (auto const& c : cases) {
        auto decoded = base64_decode(c.text);
        // A null pointer asks for a refusal; an empty string asks for a successful decode to no
        // bytes. The two must stay apart, so the test is on the pointer.
        if (!c.bytes) {
            EXPECT_FALSE(decoded) << c.text;
            continue;
        }
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
    }
    EXPECT_EQ(base64_encode({}), "");
    std::vector<std::uint8_t> one { 'h' };
    EXPECT_EQ(base64_encode(one), "aA==");

    TestLine line(342);
    auto text = line.run([](LineEngine& engine) {
        // The same codecs as a script sees them. Here a refused text gives an empty buffer, and
        // arguments that are not byte arrays, such as [1, 2] or an Int16Array, give an empty
        // string and no exception.
        return evaluate_text(engine, R"(
            const b = Buffer.from('aGk=', 'base64');
            export default JSON.stringify([
              [...b], b.toString('base64'), b.toString(), __fw.b64decode('aGk').byteLength,
              __fw.b64encode([1, 2]), __fw.b64encode(new Uint8Array([1, 2, 3, 4]).subarray(1, 3)),
              __fw.utf8decode(new Uint8Array([0x80])), __fw.utf8decode(new Uint8Array([0xE2, 0x82, 0x41])),
              __fw.utf8decode(__fw.utf8encode('Sài Gòn 🎉')), __fw.utf8decode(new Int16Array([65])),
              Buffer.byteLength('ồ'), Buffer.concat([Buffer.from('a'), Buffer.from('b')]).toString(),
            ]);
        )");
    });
    // "AgM=" is bytes 2 and 3, the part the subarray shows. E2 82 41 decodes to one replacement
    // character and then "A", so the letter after a broken character is kept.
    EXPECT_EQ(text.value_or(""), R"([[104,105],"aGk=","hi",0,"","AgM=","�","�A","Sài Gòn 🎉","",3,"ab"])");
}

TEST(NodeProcess, ExecRunsTheCommandLineAndLeavesNoZombie)
{
    auto root = fresh_folder("exec");
    TestLine line(343);
    auto marker = root / "made by exec.txt";
    line.run([&](LineEngine& engine) {
        auto command = "echo hi > '" + marker.string() + "'";
        // The list sits on globalThis so that a later evaluation can read it. The second command
        // fails and has no callback, yet its child has to be reaped as well.
        return evaluate_text(engine, "import { exec } from 'child_process';\n"
                                     "globalThis.called = [];\n"
                                     "exec(" + js_string(command) + ", (e, out, err) => called.push([e, out, err]));\n"
                                     "__fw.exec('no-such-program-here 2>/dev/null');");
    });
    // The shell makes the file before echo fills it, so wait for the text itself.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (read_file(marker) != "hi\n" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(marker), "hi\n");
    // The callback comes once the shell has ended; only then can no child be left.
    auto called_back = [&line] {
        // Each look is a job of its own, which leaves the line free between looks to run the
        // callback.
        return line.run([](LineEngine& engine) { return evaluate_text(engine, "export default JSON.stringify(called);"); });
    };
    until = std::chrono::steady_clock::now() + 5s;
    while (called_back().value_or("") == "[]" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    // The exit was good, so the error is null, and echo's output went into the file, so both texts
    // are empty.
    EXPECT_EQ(called_back().value_or(""), R"([[null,"",""]])");
    // Reaped in the background, so give the reaper a moment.
    until = std::chrono::steady_clock::now() + 3s;
    // The count covers children of the whole test process, so one left behind by an earlier test
    // in the same run would show here too.
    while (zombie_children() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(zombie_children(), 0);
    fs::remove_all(root);
}

TEST(NodeProcess, ExecFileHandsItsArgumentsOverWithoutAShell)
{
    auto root = fresh_folder("execfile");
    TestLine line(344);
    // A shell would split this name at the space and the semicolon and run "touch pwned" as a
    // second command; it would also replace $(id) by that program's output. Passed on as plain
    // arguments, both are just odd file names.
    auto odd = root / "a b; touch pwned";
    line.run([&](LineEngine& engine) {
        return evaluate_text(engine, "import cp from 'child_process';\n"
                                     "cp.execFile('touch', [" + js_string(odd.string()) + ", " + js_string((root / "$(id)").string()) + "]);");
    });
    auto until = std::chrono::steady_clock::now() + 5s;
    // touch makes its files one after the other: wait for the last.
    while (!(fs::exists(odd) && fs::exists(root / "$(id)")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(odd));
    EXPECT_TRUE(fs::exists(root / "$(id)"));
    // The second command would have run in the test's working directory, hence a look there as
    // well as under the root.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root / "pwned"));
    fs::remove_all(root);
}

TEST(NodePath, SlashStyleTable)
{
    TestLine line(345);
    auto text = line.run([](LineEngine& engine) {
        // The last entry depends on the working directory, so only its leading slash is checked.
        return evaluate_text(engine, R"(
            import path from 'path';
            export default JSON.stringify([
              path.sep, path.delimiter, path.join('a', '', '../b'), path.join(), path.normalize('../../a'),
              path.normalize('/x/../../y/./z/'), path.normalize('a\\b'), path.isAbsolute('/a'), path.isAbsolute('C:\\a'), path.isAbsolute('a'),
              path.dirname('/games'), path.dirname('games'), path.dirname('/a/b/'), path.basename('a.js', '.js'), path.basename('.js', '.js'),
              path.basename('/x/y.txt'), path.extname('.hidden'), path.extname('a.b.c'), path.relative('/A/b', '/a/c'),
              path.resolve('/a', 'b', '../c'), path.resolve('/a', '/b'), path.resolve('x').startsWith('/'),
            ]);
        )");
    });
    // Some answers differ from Node's POSIX rules: a backslash counts as a separator, 'C:\a' is
    // absolute, normalize drops the closing slash, and relative compares names without regard to
    // case, so '/A/b' to '/a/c' is '../c'.
    EXPECT_EQ(text.value_or(""), R"(["/",":","b",".","../../a","/y/z","a/b",true,true,false,"/",".","/a","a",".js","y.txt","",".c","../c","/a/c","/b",true])");
}

TEST(NodeEvents, OnceOffAndEmit)
{
    TestLine line(346);
    auto text = line.run([](LineEngine& engine) {
        // The function added twice by once is two listeners: the first emit calls it twice with 1
        // and drops both, so the second finds nobody and answers false.
        return evaluate_text(engine, R"(
            import { EventEmitter } from 'events';
            const e = new EventEmitter();
            const calls = [];
            const fn = (x) => calls.push(x);
            e.once('a', fn); e.once('a', fn);
            e.off('a', fn);
            const before = e.listenerCount('a');
            const first = e.emit('a', 1);
            const second = e.emit('a', 2);
            e.on('b', fn).on('b', fn);
            e.removeAllListeners();
            export default JSON.stringify([before, first, second, calls, e.listenerCount('b')]);
        )");
    });
    EXPECT_EQ(text.value_or(""), "[2,true,false,[1,1],0]");
}
