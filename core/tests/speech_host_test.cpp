// The speech host functions of a line's script: say, its speech-off answer, tts.play
// to the line's pages, and the filter functions.
#include "base/paths.hpp"
#include "script_support.hpp"
#include "lines/ws_outbox.hpp"
#include "speech/speech_synthesis.hpp"

#include <fstream>

using namespace script_test;

namespace {

// Speaks a text through the script and returns the answer as JSON. The promise writes its result
// to a global, which is polled until it is no longer 'pending'; "no answer" means that the wait
// ended first. json_dump makes the text a quoted literal, so quotes in it cannot break the script.
std::string say_from_script(TestLine& line, const std::string& text)
{
    line.run([text](LineEngine& engine) {
        return evaluate_text(engine, "globalThis.sayOut = 'pending';"
                                     "__host.asyncCall((id) => __fw.say(" + json_dump(text) + ", 1, id))"
                                     ".then((v) => { globalThis.sayOut = JSON.stringify(v); });"
                                     "export default globalThis.sayOut;");
    });
    if (!wait_for_script(line, "globalThis.sayOut !== 'pending'"))
        return "no answer";
    return line.run([](LineEngine& engine) { return evaluate_text(engine, "export default globalThis.sayOut;"); }).value_or("");
}

} // namespace

TEST(SpeechHost, SayWithSpeechOffResolvesOnALaterTurn)
{
    TestLine line(340);
    // Each of these values counts as off. The global is set back to 'pending' every round, so an
    // earlier answer cannot pass for the new one.
    for (Json off : { Json(false), Json(0), Json(""), Json(nullptr) }) {
        // The export reads the global in the same evaluation that makes the call, before a later
        // turn can settle the promise.
        auto within_call = line.run([off](LineEngine& engine) {
            engine.settings["ttsEnabled"] = off;
            return evaluate_text(engine, "globalThis.sayOut = 'pending';"
                                         "__host.asyncCall((id) => __fw.say('xin chào', 1, id))"
                                         ".then((v) => { globalThis.sayOut = JSON.stringify(v); });"
                                         "export default globalThis.sayOut;");
        });
        EXPECT_EQ(within_call.value_or(""), "pending") << "never within the call";
        ASSERT_TRUE(wait_for_script(line, "globalThis.sayOut !== 'pending'"));
        auto answer = line.run([](LineEngine& engine) { return evaluate_text(engine, "export default globalThis.sayOut;"); });
        EXPECT_EQ(answer.value_or(""), R"({"ok":false,"error":"Giọng đọc đang tắt"})") << off.dump();
    }
}

TEST(SpeechHost, SayWithSpeechOnResolvesAndTellsThePages)
{
    TestLine line(341);
    // A cached file: the answer needs no engine.
    auto name = "gg_" + speech_digest("gg::vi::Chào Lan") + ".mp3";
    // The name follows the cache's scheme, the engine code and then the digest of "gg::vi::Chào
    // Lan", so the lookup finds this file. Its content is mere filler.
    std::ofstream(core_paths().tts_cache / name, std::ios::binary) << std::string(200, 'a');
    auto outbox = std::make_shared<WsOutbox>(core_runtime().get_executor(), 1 << 20);
    // Registers the outbox as a page of the line, so the test can read what pages are sent.
    line.line->shared->clients.set({ WsClient { outbox, 1, {} } });
    line.run([](LineEngine& engine) {
        engine.settings["ttsEnabled"] = true;
        return true;
    });
    auto answer = say_from_script(line, "Chào Lan");
    EXPECT_EQ(answer, R"({"ok":true,"cached":true,"voice":"vi","url":"/tts-cache/)" + name + "\"}");
    SharedText play;
    // Takes up to five messages and stops at the first that mentions tts.play.
    for (int i = 0; i < 5 && !(play && play->find("tts.play") != std::string::npos); ++i)
        play = run_sync(outbox->next()); // live.state may come first
    ASSERT_TRUE(play);
    EXPECT_EQ(*play, R"({"jsonrpc":"2.0","method":"tts.play","params":{"text":"Chào Lan","voice":"vi","url":"/tts-cache/)" + name + "\"}}");
    // A spoken text is also remembered as the line's latest speech.
    EXPECT_EQ(line.line->shared->recent_speech.get().back(), "Chào Lan");

    // A failed speech resolves too, and tells no page.
    EXPECT_EQ(say_from_script(line, "***"), R"({"ok":false,"error":"Empty text"})");
    // The page is taken off the line before its outbox is closed, so the line no longer lists it.
    line.line->shared->clients.set({});
    outbox->close();
}

TEST(SpeechHost, FilterFunctionsAndTheDefaultName)
{
    // "★" leaves nothing of a name, so sanitizeName shows the current default. Setting an empty
    // default keeps the earlier one; "Khách" then replaces it.
    TestLine line(342);
    auto out = line.run([](LineEngine& engine) {
        return evaluate_text(engine, R"(
            const before = __fw.sanitizeName('★');
            __fw.setDefaultName('');
            const kept = __fw.sanitizeName('★');
            __fw.setDefaultName('Khách');
            export default JSON.stringify([before, kept, __fw.sanitizeName('★★'), __fw.sanitizeName('[VIP] Lan ✨'),
                __fw.sanitizeText('Xin chào!!! [VIP] 😀 bạn'), __fw.isToxic('d m'), __fw.isToxic('xin chào'),
                __fw.viPlain('Đường Phố'), __fw.ttsBusy(), __fw.reloadVoices()]);
        )");
    });
    // The last entry is null because JSON.stringify writes null for an array element that is null
    // or undefined.
    EXPECT_EQ(out.value_or(""), R"(["Bạn Hữu Duyên","Bạn Hữu Duyên","Khách","Lan","Xin chào! bạn",true,false,"duong pho",false,null])");
    // An argument that is not a string must reach the script as a TypeError it can catch.
    auto thrown = line.run([](LineEngine& engine) {
        return evaluate_text(engine, "let e = ''; try { __fw.sanitizeName(5); } catch (x) { e = x instanceof TypeError; } export default String(e);");
    });
    EXPECT_EQ(thrown.value_or(""), "true");
}
