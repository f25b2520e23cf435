/*
 * Covers the path from a browser response to a forwarded item, and the commands that steer the
 * browser views. A sync reply is compared with the capture table and yields view commands; network
 * events note pending requests in a line's record and ask for their bodies; a body becomes an
 * item, which the forward queue holds within its bounds. The network test puts a recording target
 * in the browser's place and works on the shared capture state, so it erases its record again.
 * Tests that set FW_TIKTOK_SITE unset it, since the environment belongs to the whole process.
 */
#include "ttview/capture_forwarding.hpp"
#include "ttview/capture_state.hpp"
#include "ttview/capture_views.hpp"
#include "ttview/captured_response.hpp"
#include "ttview/live_address.hpp"
#include "ttview/network_capture.hpp"
#include "ttview/view_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <vector>

namespace {

struct BodyCase {
    std::string address;
    std::string result;
    std::string method; // "" when nothing is sent
    std::string params;
};

TEST(CapturedResponse, EachBodyGivesTheItemOfItsKind)
{
    auto b64 = [](std::string_view text) { return base64_encode(text); };
    std::string room = "/api-live/user/room/?uniqueId=a";
    std::string enter = "/webcast/room/enter/?aid=1";
    // For a room, an integer liveRoom status is used before the user's: 2 there gives the room
    // even though the user has 4, while 2.5 is passed over and the user's 4 reads as offline. The
    // room id must be text other than "0", so the number 77 gives nothing and "00" passes.
    std::vector<BodyCase> cases = {
        // A fetch body as text is encoded; one in base64 goes as it came, unchecked.
        { "/webcast/im/fetch/?x", R"({"body":"ab\u0000c"})", "live.wvPacket", R"({"b64":"YWIAYw=="})" },
        { "/webcast/im/fetch/?x", R"({"body":"@@not","base64Encoded":true})", "live.wvPacket", R"({"b64":"@@not"})" },
        { "/webcast/im/fetch/?x", R"({"body":"","base64Encoded":true})", "", "" },
        // Tested in order: a fetch address that also names the gift list is a fetch.
        { "/webcast/im/fetch/?next=/webcast/gift/list", R"({"body":"x"})", "live.wvPacket", R"({"b64":"eA=="})" },
        { room, R"({"body":"{\"data\":{\"liveRoom\":{\"status\":2},\"user\":{\"status\":4,\"roomId\":\"7\"}}}"})", "live.wvState",
          R"({"roomId":"7"})" },
        { room, R"({"body":"{\"data\":{\"liveRoom\":{\"status\":2.5},\"user\":{\"status\":4,\"roomId\":\"7\"}}}"})", "live.wvState",
          R"({"offline":true})" },
        { room, R"({"body":"{\"data\":{\"user\":{\"status\":2,\"roomId\":77}}}"})", "", "" },
        { room, R"({"body":"{\"data\":{\"user\":{\"status\":2,\"roomId\":\"0\"}}}"})", "", "" },
        { room, R"({"body":"{\"data\":{\"user\":{\"status\":2,\"roomId\":\"00\"}}}"})", "live.wvState", R"({"roomId":"00"})" },
        { room, "{\"body\":\"" + b64(R"({"data":{"user":{"roomId":"9"}}})") + "\",\"base64Encoded\":true}", "live.wvState",
          R"({"roomId":"9"})" },
        { room, R"({"body":"e30","base64Encoded":true})", "", "" },
        { enter, R"({"body":"{\"status_code\":4003110,\"data\":{\"status\":2,\"id_str\":\"5\"}}"})", "live.wvState",
          R"({"needLogin":true,"code":4003110})" },
        { enter, R"({"body":"{\"status_code\":1,\"data\":{\"status\":2,\"id_str\":\"5\"}}"})", "", "" },
        { enter, R"({"body":"{\"status_code\":-1,\"data\":{\"status\":4}}"})", "", "" },
        { enter, R"({"body":"{\"status_code\":0.0,\"data\":{\"status\":2,\"id_str\":\"5\"}}"})", "live.wvState",
          R"({"roomId":"5","viewerCount":0})" },
        { enter, R"({"body":"{\"data\":{\"status\":2,\"id_str\":\"5\",\"user_count\":31}}"})", "live.wvState",
          R"({"roomId":"5","viewerCount":31})" },
        { enter, R"({"body":"{\"status_code\":18446744073709551615,\"data\":{\"status\":4}}"})", "live.wvState",
          R"({"offline":true})" },
        { "/webcast/gift/list/", R"({"body":"{\"data\":{\"gifts\":[]},\"status_code\":0}"})", "live.wvGifts",
          R"({"data":{"data":{"gifts":[]},"status_code":0}})" },
        { "/webcast/gift/list/", R"({"body":"not json"})", "", "" },
        { "/other", R"({"body":"{}"})", "", "" },
        { room, "", "", "" },
        { room, "not json", "", "" },
    };
    // On room entry a status_code of 1 or -1 yields nothing, whatever status the data holds, while
    // 4003110 asks for a login. A missing code or 0.0 lets the data through, and a missing
    // user_count is reported as 0.
    for (const auto& one : cases) {
        auto item = captured_item(one.address, false, one.result);
        SCOPED_TRACE(one.address + " " + one.result);
        if (one.method.empty()) {
            EXPECT_FALSE(item.has_value());
            continue;
        }
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->method, one.method);
        EXPECT_EQ(item->params.dump(), one.params);
    }
    // With the second argument true no item comes out, although the same fetch with false would
    // give a packet.
    EXPECT_FALSE(captured_item("/webcast/im/fetch/", true, R"({"body":"x"})"));
}

TEST(CapturedResponse, Base64IsStandardWithPadding)
{
    for (const std::string& text : std::vector<std::string> { "", "a", "ab", "abc", "abcd", std::string("\xff\x00\x7f", 3) })
        EXPECT_EQ(base64_decode(base64_encode(text)), text);
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    // Decoding is strict: missing, misplaced or surplus padding is refused, and so are a blank,
    // text after the padding and the - of the URL alphabet.
    for (std::string_view bad : { "YWI", "YW=I", "Y===", "YW I", "YWI=YWI=", "YWI-" })
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(CaptureState, VideoBlockingPatternsAndSetting)
{
    EXPECT_EQ(blocked_video_patterns(false), R"({"urls":[]})");
    EXPECT_EQ(blocked_video_patterns(true), R"({"urls":["*pull-*.tiktokcdn*","*pull-*.ttwstatic*","*.flv?*","*.m3u8?*"]})");
    // Blocking is the default, and of these values just the JSON boolean false turns it off: null,
    // 0 and the text "false" still block.
    EXPECT_TRUE(block_video_value(Json()));
    EXPECT_TRUE(block_video_value(Json(0)));
    EXPECT_TRUE(block_video_value(Json("false")));
    EXPECT_TRUE(block_video_value(Json(true)));
    EXPECT_FALSE(block_video_value(Json(false)));
}

TEST(LiveAddress, NamesAreOneEncodedSegmentOfTheSite)
{
    ::setenv("FW_TIKTOK_SITE", "http://127.0.0.1:9//", 1);
    // Bytes outside the unreserved set are percent-encoded: ê is the two bytes C3 AA, and /
    // becomes %2F, so a name with ../ in it stays inside the @ segment and cannot lead to another
    // page. The site's trailing slashes are dropped before the path is joined.
    EXPECT_EQ(channel_live_address("kênh/../a?b#c"), "http://127.0.0.1:9/@k%C3%AAnh%2F..%2Fa%3Fb%23c/live?lang=en");
    EXPECT_EQ(channel_live_address("a.b_c-d~e"), "http://127.0.0.1:9/@a.b_c-d~e/live?lang=en");
    EXPECT_EQ(general_live_address(), "http://127.0.0.1:9/live?lang=en");
    ::setenv("FW_TIKTOK_SITE", "\xff", 1);
    EXPECT_EQ(tiktok_site(), "https://www.tiktok.com");
    ::unsetenv("FW_TIKTOK_SITE");
    EXPECT_EQ(tiktok_site(), "https://www.tiktok.com");
}

TEST(CaptureViews, UserNamesAndAddresses)
{
    EXPECT_EQ(view_user_name(" @@ten_kenh "), "ten_kenh");
    EXPECT_EQ(view_user_name("  "), "");
    EXPECT_EQ(view_user_name("a@b"), "a@b");
    for (std::string_view good : { "about:blank", "https://www.tiktok.com/@a/live?lang=en", "http://127.0.0.1:1/x" })
        EXPECT_TRUE(absolute_address(good)) << good;
    // An address needs a scheme that starts with a letter, something after the colon and no blank.
    for (std::string_view bad : { "", "/live", "www.tiktok.com", "about:", "1http://x", "http://a b" })
        EXPECT_FALSE(absolute_address(bad)) << bad;
}

// port, sid and channel are loose Json so that a test can pass a wrong type, such as a sid of 1.5.
Json sync_element(std::uint64_t id, Json port, bool active, Json sid, Json channel)
{
    return { { "id", id }, { "port", port }, { "active", active }, { "sid", sid }, { "channel", channel } };
}

TEST(ViewSync, ChangesBecomeCommands)
{
    ::setenv("FW_TIKTOK_SITE", "http://site", 1);
    // The replies below build on each other: each is compared with what the ones before it left in
    // this table, so their order matters.
    TiktokCaptureTable table;
    // A new inactive line: a record, no command.
    auto commands = apply_sync_reply(table, Json::array({ sync_element(2, 3002, false, 0, "") }));
    EXPECT_TRUE(commands.empty());
    ASSERT_TRUE(table.contains(2));
    EXPECT_EQ(table[2].port, 3002);

    commands = apply_sync_reply(table, Json::array({ sync_element(2, 3002, true, 4, "abc") }));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].address, "http://site/@abc/live?lang=en");
    EXPECT_EQ(commands[0].line, 2u);
    EXPECT_FALSE(commands[0].show.has_value());

    // The port alone is no change; the pending bodies stay.
    table[2].pending[{ "", "r1" }] = "/webcast/im/fetch";
    EXPECT_TRUE(apply_sync_reply(table, Json::array({ sync_element(2, 3003, true, 4, "abc") })).empty());
    EXPECT_EQ(table[2].port, 3003);
    EXPECT_EQ(table[2].pending.size(), 1u);
    // A new session alone reloads the same page and forgets the pending bodies.
    commands = apply_sync_reply(table, Json::array({ sync_element(2, 3003, true, 5, "abc") }));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].address, "http://site/@abc/live?lang=en");
    EXPECT_TRUE(table[2].pending.empty());

    table[2].shown = true;
    commands = apply_sync_reply(table, Json::array({ sync_element(2, 3003, false, 5, "abc") }));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].address, "about:blank");
    EXPECT_EQ(commands[0].show, std::optional<bool>(false));
    EXPECT_FALSE(table[2].shown);
    // The same reply again finds the record already up to date and gives nothing, so a view is not
    // reloaded at each sync.
    EXPECT_TRUE(apply_sync_reply(table, Json::array({ sync_element(2, 3003, false, 5, "abc") })).empty());

    // Active without a channel: no command, but the state is new.
    table[2].pending[{ "", "r2" }] = "/webcast/im/fetch";
    EXPECT_TRUE(apply_sync_reply(table, Json::array({ sync_element(2, 3003, true, 5, "") })).empty());
    EXPECT_TRUE(table[2].pending.empty());

    // Not an array: nothing changes.
    EXPECT_TRUE(apply_sync_reply(table, Json::object()).empty());
    EXPECT_TRUE(table.contains(2));

    // Odd elements: id 0 and a negative port are skipped, a fractional sid is 0, a numeric channel "".
    Json odd = Json::array({ sync_element(0, 3004, true, 1, "x"), sync_element(4, -1, true, 1, "x"),
                             sync_element(2, 3003, true, 1.5, 7), Json("not an object") });
    EXPECT_TRUE(apply_sync_reply(table, odd).empty());
    EXPECT_EQ(table[2].sid, 0u);
    EXPECT_EQ(table[2].channel, "");
    EXPECT_FALSE(table.contains(4));

    // A line the core no longer lists is closed and forgotten.
    commands = apply_sync_reply(table, Json::array());
    ASSERT_EQ(commands.size(), 1u);
    // __CLOSE__ is a marker carried in the address field, not an address to load.
    EXPECT_EQ(commands[0].address, "__CLOSE__");
    EXPECT_EQ(commands[0].line, 2u);
    EXPECT_TRUE(table.empty());
    ::unsetenv("FW_TIKTOK_SITE");
}

TEST(CaptureForwarding, TheQueueDropsItsOldestItemsOverEitherBound)
{
    // The bounds are 3 items and 100 bytes; the byte count is the one given with the item, not
    // measured from its params. push returns how many items it dropped.
    CaptureForwardQueue queue(3, 100);
    auto item = [](int n, std::size_t bytes) { return CaptureForwardItem { "live.wvPacket", 3001, { { "n", n } }, bytes }; };
    EXPECT_EQ(queue.push(item(1, 10)), 0u);
    EXPECT_EQ(queue.push(item(2, 10)), 0u);
    EXPECT_EQ(queue.push(item(3, 10)), 0u);
    EXPECT_EQ(queue.push(item(4, 10)), 1u);
    // Items 2, 3 and 4 hold 30 bytes. Adding 85 makes four items and 115 bytes; dropping 2 leaves
    // 105, still too much, and dropping 3 leaves 95.
    EXPECT_EQ(queue.push(item(5, 85)), 2u);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.bytes(), 95u);
    EXPECT_EQ(queue.pop()->params["n"], 4);
    EXPECT_EQ(queue.pop()->params["n"], 5);
    EXPECT_FALSE(queue.pop().has_value());
    EXPECT_EQ(queue.bytes(), 0u);
    // One item over the byte bound still goes through on its own.
    EXPECT_EQ(queue.push(item(6, 500)), 0u);
    // 500 + 1 bytes is over the bound again, and now there is a newer item to keep, so the large
    // one goes.
    EXPECT_EQ(queue.push(item(7, 1)), 1u);
    EXPECT_EQ(queue.pop()->params["n"], 7);
}

struct SentCommand {
    std::string session;
    std::string method;
    Json params;
    bool awaited = false;
};

// Takes the place of the browser connection: each call is recorded in order and returns at once.
// send_and_wait differs from send just by the awaited mark, which lets a test check where the
// caller would have blocked. Handlers given to request are kept in bodies and not called, so no
// body arrives here.
class RecordingTarget final : public CaptureTarget {
public:
    std::vector<SentCommand> sent;
    std::vector<BodyHandler> bodies;
    void send(const std::string& session, const std::string& method, Json params) override
    {
        sent.push_back({ session, method, std::move(params) });
    }
    void send_and_wait(const std::string& session, const std::string& method, Json params) override
    {
        sent.push_back({ session, method, std::move(params), true });
    }
    void request(const std::string& session, const std::string& method, Json params, BodyHandler done) override
    {
        sent.push_back({ session, method, std::move(params) });
        bodies.push_back(std::move(done));
    }
};

Json response_event(const std::string& request, const std::string& url)
{
    return { { "requestId", request }, { "response", { { "url", url } } } };
}

TEST(NetworkCapture, SetUpAttachedTargetsAndTrackedBodies)
{
    RecordingTarget target;
    // With an empty address the set-up ends after its three commands and loads no page. The
    // buffers are 10 MiB for one resource, 10*1048576 = 10485760, and 50 MiB in total.
    setup_cdp_capture(target, "", 9);
    ASSERT_EQ(target.sent.size(), 3u);
    EXPECT_EQ(target.sent[0].params.dump(), R"({"maxResourceBufferSize":10485760,"maxTotalBufferSize":52428800})");
    EXPECT_EQ(target.sent[2].params.dump(), R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})");
    target.sent.clear();

    // The page loads only after the browser has taken every command before it.
    auto awaited_then_loaded = [&](std::size_t commands) {
        // The one command more than those awaited is the navigation itself. If it overtook the
        // others, early responses of the page could be missed.
        ASSERT_EQ(target.sent.size(), commands + 1);
        for (std::size_t n = 0; n < commands; ++n)
            EXPECT_TRUE(target.sent[n].awaited) << target.sent[n].method;
        EXPECT_EQ(target.sent.back().method, "Page.navigate");
        EXPECT_EQ(target.sent.back().params.dump(), R"({"url":"http://x/live"})");
        target.sent.clear();
    };
    setup_cdp_capture(target, "http://x/live", 9);
    awaited_then_loaded(3);
    retarget_capture_view(target, "http://x/live", false);
    awaited_then_loaded(1);

    on_capture_event(target, 9, "Target.attachedToTarget", { { "sessionId", "" } }, "");
    on_capture_event(target, 9, "Target.attachedToTarget", Json::object(), "");
    EXPECT_TRUE(target.sent.empty());
    // An attached target follows the network, then its own children wait as it did, then it runs.
    on_capture_event(target, 9, "Target.attachedToTarget", { { "sessionId", "W" } }, "");
    ASSERT_EQ(target.sent.size(), 4u);
    EXPECT_EQ(target.sent[0].session, "W");
    EXPECT_EQ(target.sent[0].params.dump(), R"({"maxResourceBufferSize":10485760})");
    EXPECT_EQ(target.sent[2].method, "Target.setAutoAttach");
    EXPECT_EQ(target.sent[2].params.dump(), R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})");
    // This comes last because waitForDebuggerOnStart holds the target until it is told to run;
    // released earlier, it could make requests before its network events were on.
    EXPECT_EQ(target.sent[3].method, "Runtime.runIfWaitingForDebugger");
    EXPECT_EQ(target.sent[3].session, "W");
    for (const auto& command : target.sent)
        EXPECT_FALSE(command.awaited) << "the reading thread never waits";
    target.sent.clear();

    // Nothing is tracked for a line without a record.
    on_capture_event(target, 9, "Network.responseReceived", response_event("r1", "/webcast/im/fetch"), "");
    on_capture_event(target, 9, "Network.loadingFinished", { { "requestId", "r1" } }, "");
    EXPECT_TRUE(target.sent.empty());

    with_capture_state([](TiktokCaptureTable& table) { table[9]; });
    on_capture_event(target, 9, "Network.responseReceived", response_event("r1", "/other"), "");
    on_capture_event(target, 9, "Network.responseReceived", response_event("r1", "/webcast/im/fetch?a=/webcast/gift/list"), "");
    on_capture_event(target, 9, "Network.responseReceived", response_event("r1", "/webcast/room/enter"), "");
    on_capture_event(target, 9, "Network.responseReceived", response_event("r1", "/api-live/user/room"), "W");
    // /other is not tracked, and the second r1 without a session shares the key of the first, so
    // two entries remain: r1 of the page itself and r1 of session W.
    EXPECT_EQ(capture_record(9)->pending.size(), 2u);
    on_capture_event(target, 9, "Network.loadingFinished", { { "requestId", "r2" } }, "");
    EXPECT_TRUE(target.sent.empty());
    on_capture_event(target, 9, "Network.loadingFinished", { { "requestId", "r1" } }, "W");
    on_capture_event(target, 9, "Network.loadingFinished", { { "requestId", "r1" } }, "");
    on_capture_event(target, 9, "Network.loadingFinished", { { "requestId", "r1" } }, "");
    // Three finishes give two requests: asking for a body takes the entry out, so the repeated
    // finish finds nothing.
    ASSERT_EQ(target.sent.size(), 2u);
    EXPECT_EQ(target.sent[0].session, "W");
    EXPECT_EQ(target.sent[0].method, "Network.getResponseBody");
    EXPECT_EQ(target.sent[1].params.dump(), R"({"requestId":"r1"})");
    EXPECT_TRUE(capture_record(9)->pending.empty());

    // Responses that never finish do not pile up without end.
    for (std::size_t n = 0; n < capture_pending_limit + 5; ++n)
        on_capture_event(target, 9, "Network.responseReceived", response_event("q" + std::to_string(n), "/webcast/im/fetch"), "");
    EXPECT_EQ(capture_record(9)->pending.size(), capture_pending_limit);
    with_capture_state([](TiktokCaptureTable& table) { table.erase(9); });
}

}

// A job of one line that waits on its browser holds up that line's later jobs
// only, never another line's.
TEST(CaptureViewJobs, OneLineWaitsWhileTheOthersGoOn)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_started, other_done, second_done;
    std::atomic<bool> first_ended { false };
    run_capture_view_job(7, [&, released] {
        first_started.set_value();
        released.wait();
        first_ended = true;
    });
    first_started.get_future().wait();
    // Each other line, more than the threads of the runtime's pool for blocking work.
    std::vector<std::promise<void>> others(5);
    for (std::size_t i = 0; i < others.size(); ++i)
        run_capture_view_job(static_cast<std::uint32_t>(20 + i), [&others, i] { others[i].set_value(); });
    for (auto& other : others)
        EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A plain bool is enough: it is written before set_value and read after the wait, and the
    // promise orders the two.
    bool second_saw_first_end = false;
    run_capture_view_job(7, [&] {
        second_saw_first_end = first_ended;
        second_done.set_value();
    });
    auto second = second_done.get_future();
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    second.wait();
    EXPECT_TRUE(second_saw_first_end);
}
