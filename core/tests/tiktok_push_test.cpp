// Whole connections against the fake site, sign service and push server: the room is
// entered, frames are acknowledged, heartbeats tick, and the loop ends exactly once.
#include "tiktok/push_batch.hpp"
#include "tiktok/push_connection.hpp"

#include "tiktok_fakes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace webcast;
using namespace tiktok_test;

namespace {

// Room hands this interval to the connection, and the heartbeat test derives its limits and its
// final sleep from it, so they all scale together when it changes.
constexpr auto heartbeat = 150ms;

// Each call yields one whole entry of the batch's repeated field 1, so batches are built by
// joining the strings with +. The decoder meets the messages in the order they were joined.
std::string base_msg(std::string_view method, std::string_view payload)
{
    return pb::bytes(1, pb::bytes(1, method) + pb::bytes(2, payload));
}

std::string chat_msg(std::string_view text) { return base_msg("WebcastChatMessage", pb::bytes(2, pb::bytes(3, "Lan")) + pb::bytes(3, text)); }
// The message carries the gift id 5655 but no gift name. The first test still expects "Rose", so
// the name has to come from outside the message.
std::string gift_msg() { return base_msg("WebcastGiftMessage", pb::number(2, 5655) + pb::number(5, 1) + pb::bytes(7, pb::bytes(3, "Minh"))); }
std::string like_msg(int count) { return base_msg("WebcastLikeMessage", pb::number(2, static_cast<std::uint64_t>(count))); }
// Control value 3 is what the tests below expect to arrive as LiveEnded.
std::string end_msg() { return base_msg("WebcastControlMessage", pb::number(2, 3)); }

// A push frame as the server sends it: payload gzip-compressed, maybe asking for an ack.
std::string server_frame(std::string batch, std::uint64_t log_id, bool need_ack, std::string_view ext, std::string_view encoding = "pb")
{
    // The ack flag and internal_ext belong to the batch inside the frame, so they must be appended
    // before it is compressed; log_id stays outside in the frame itself. An empty `ext` leaves its
    // field out altogether.
    if (need_ack)
        batch += pb::number(9, 1);
    if (!ext.empty())
        batch += pb::bytes(5, ext);
    return pb::number(2, log_id) + pb::bytes(6, encoding) + pb::bytes(7, "msg") + pb::bytes(8, gzip_bytes(batch));
}

// One fake world per test: the site answers with room id 7, the sign service with the push
// address, cookies and first batch, and the push server takes the socket. With `use_override` the
// sign service sends `sign_override` as it stands, so `first_batch`, `push_server` and
// `sign_cookies` then have no effect.
struct Room {
    // `first_batch`: room messages handed over with the sign answer.
    explicit Room(std::string first_batch = {}, bool silent_push = false, FakeReply sign_override = {}, bool use_override = false)
        : push(silent_push)
        , site([this](const RecordedRequest&) {
            FakeReply reply { 200, {}, R"({"statusCode":0,"data":{"user":{"roomId":"7"}}})" };
            if (!site_cookie.empty())
                reply.headers.emplace_back("Set-Cookie", site_cookie);
            return reply;
        })
        , sign([this, first_batch, sign_override, use_override](const RecordedRequest&) {
            if (use_override)
                return sign_override;
            // The route parameter "cursor" is sent empty on purpose beside the real cursor "cur
            // 1": the address checked in the first test must still carry cur+1, so an empty
            // parameter may not replace a value.
            std::string body = first_batch + pb::bytes(2, "cur 1") + pb::bytes(5, "first-ext") + pb::bytes(10, push_server)
                + pb::bytes(7, pb::bytes(1, "ws_region") + pb::bytes(2, "sg")) + pb::bytes(7, pb::bytes(1, "cursor") + pb::bytes(2, ""));
            return FakeReply { 200, { { "x-set-tt-cookie", sign_cookies } }, body };
        })
        , events(make_test_event_channel())
    {
        push_server = push.address();
        settings.site = site.base();
        settings.sign_server = sign.base();
        settings.heartbeat_interval = heartbeat;
        settings.connect_limit = 3s;
        settings.request_limit = 5s;
    }

    std::expected<WebcastConnection, std::string> connect(std::stop_token stop = {})
    {
        // Two layers of failure are folded into one: when run_within comes back without a value
        // the caller sees "(no answer)", otherwise the connection or its own error text is passed
        // on.
        auto result = run_within(connect_webcast(settings, "chu_phong", "", 42, LiveEventSender(events), stop));
        if (result && *result)
            (*result)->push_loop.release(); // as the line does once it has taken the first batch
        return result ? std::move(*result) : std::unexpected(std::string("(no answer)"));
    }

    // The order of the members matters. The site and sign handlers capture `this` and read the
    // strings below when a request arrives, so the strings are declared ahead of both servers:
    // built before them and destroyed after them.
    FakePushServer push;
    // What the fakes answer with; change them before connecting.
    std::string push_server;
    std::string site_cookie = "ttwid=site";
    std::string sign_cookies = "B=2; a=1; sessionid=secret; Path=/";
    FakeHttpServer site;
    FakeHttpServer sign;
    std::shared_ptr<EventChannel> events;
    WebcastSettings settings;
};

std::vector<LiveEvent::Kind> kinds(const std::vector<LiveEvent>& events)
{
    std::vector<LiveEvent::Kind> out;
    for (auto const& event : events)
        out.push_back(event.kind);
    return out;
}

// Frames that do not decode are passed over, so the count covers only well-formed "hb" frames.
std::size_t heartbeats_in(const std::vector<PushRecord>& frames)
{
    std::size_t count = 0;
    for (auto const& frame : frames)
        if (auto decoded = decode_push_frame(frame.bytes); decoded && decoded->payload_type == "hb")
            ++count;
    return count;
}

} // namespace

// Follows one connection from handshake to end. The first batch travels by the returned connection
// and later batches by the event channel, so the opening chat must not show up among the drained
// events.
TEST(TiktokPush, EntersTheRoomAcknowledgesAndEndsWithTheLive)
{
    Room room(chat_msg("đầu tiên"));
    auto connection = room.connect();
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(connection->room_id, "7");

    // The handshake: our browser identity, the jar without session cookies, no Origin.
    ASSERT_TRUE(room.push.wait_for_frames(1, 3s));
    auto handshake = room.push.handshake();
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->header("User-Agent"), std::string(browser_user_agent));
    // The jar merges both sources: ttwid from the site, B and a from the sign answer. sessionid
    // and the Path attribute are gone, and names sort by byte value, which puts the capital B
    // before a.
    EXPECT_EQ(handshake->header("Cookie"), "B=2; a=1; ttwid=site");
    std::vector<std::string> names;
    for (auto const& [name, value] : handshake->headers)
        names.push_back(name);
    // Sorted so that the check covers exactly which headers are sent, not their order.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string> { "Connection", "Cookie", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                         "Upgrade", "User-Agent" }));
    auto const& target = handshake->target;
    // version_code appears twice in the address: 180800 opens the query and 270000 closes it.
    // Route parameters with new names, such as ws_region, land between the cursor and that last
    // entry.
    EXPECT_TRUE(target.starts_with("/webcast/im/push/v2/?version_code=180800&aid=1988&")) << target;
    EXPECT_TRUE(target.ends_with("&room_id=7&internal_ext=first-ext&cursor=cur+1&ws_region=sg&version_code=270000")) << target;
    EXPECT_NE(target.find("&compress=gzip&"), std::string::npos);

    // The first frame enters room 7.
    auto first_frames = room.push.frames();
    auto enter = decode_push_frame(first_frames[0].bytes);
    ASSERT_TRUE(enter);
    EXPECT_EQ(enter->payload_type, "im_enter_room");
    EXPECT_EQ(enter->log_id, 0u);
    // The prefix stops at 40, the key of the random id's field, because the value behind it
    // differs from run to run. The check takes up again at the last three bytes.
    EXPECT_TRUE(enter->payload.starts_with(pb::unhex("08 07 20 0C 2A 08 61 75 64 69 65 6E 63 65 40")));
    EXPECT_TRUE(enter->payload.ends_with(pb::unhex("4A 01 30")));

    // The first batch comes back with the connection, for the line to take first.
    ASSERT_EQ(connection->first_events.size(), 1u);
    auto const& first = connection->first_events[0];
    EXPECT_EQ(first.kind, LiveEvent::Kind::Chat);
    EXPECT_EQ(first.text, "đầu tiên");
    EXPECT_EQ(first.generation, 42u);
    EXPECT_FALSE(first.message_key.empty());

    // The chat after end_msg must be lost, while the frame as a whole is still acknowledged
    // although it ends the live.
    room.push.send_binary(server_frame(chat_msg("xin chào") + gift_msg() + like_msg(15) + end_msg() + chat_msg("never"), 300, true, "ext-1"));
    ASSERT_TRUE(room.push.wait_for_end(3s));
    EXPECT_TRUE(room.push.client_closed_cleanly());
    auto frames = room.push.frames();
    // Heartbeats may lie between the enter frame and the ack, so only a minimum is required. The
    // ack must be the very last frame and repeat the log id 300 and ext-1 of the frame it answers.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.back().bytes, encode_push_frame("ack", "ext-1", 300));

    auto events = drain_events(*room.events, 300ms);
    EXPECT_EQ(kinds(events),
        (std::vector { LiveEvent::Kind::Chat, LiveEvent::Kind::Gift, LiveEvent::Kind::Like, LiveEvent::Kind::LiveEnded,
            LiveEvent::Kind::Disconnected }));
    // Stops the test before the indexing below, which would run past the end of a shorter list.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].text, "xin chào");
    EXPECT_EQ(events[1].gift_data.gift.name, "Rose");
    EXPECT_EQ(events[2].count, 15);
    for (auto const& event : events)
        EXPECT_EQ(event.generation, 42u);
    connection->push_loop.cancel(); // an ended loop is left alone
    // The silence shows that cancelling after the end does not produce a second Disconnected.
    EXPECT_FALSE(next_event(*room.events, 200ms));
}

TEST(TiktokPush, HeartbeatsTickAndACancelSilencesTheLoop)
{
    Room room;
    auto started = std::chrono::steady_clock::now();
    auto connection = room.connect();
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(room.push.wait_for_frames(4, 3s)); // enter room + three heartbeats
    auto frames = room.push.frames();
    // Frame 0 is the enter frame, so the index of a frame equals its heartbeat number, and
    // numbering starts at 1.
    for (std::uint64_t number = 1; number <= 3; ++number) {
        auto frame = decode_push_frame(frames[number].bytes);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload_type, "hb");
        EXPECT_EQ(frame->payload, encode_heartbeat(7, number));
    }
    // `started` was taken before connecting, so connection time can only add to the measured span.
    // With a tenth of slack the first tick may not come before 135 ms.
    EXPECT_GE(frames[1].at - started, heartbeat * 9 / 10);
    // Ticks keep their rate: a late one is followed at once by the next, so no tick comes
    // before its own time, while two may come close together on a loaded machine.
    for (std::size_t i = 2; i <= 3; ++i) {
        // Measured from the start, not from the previous tick: 270 ms at the earliest for the
        // second and 405 ms for the third. The gap between two neighbours may be at most 450 ms.
        EXPECT_GE(frames[i].at - started, heartbeat * static_cast<int>(i) * 9 / 10);
        EXPECT_LE(frames[i].at - frames[i - 1].at, heartbeat * 3);
    }

    connection->push_loop.cancel();
    ASSERT_TRUE(room.push.wait_for_end(2s));
    EXPECT_FALSE(room.push.client_closed_cleanly()); // released without a close frame
    // Counted only after the server saw the connection end, so no heartbeat still on its way can
    // raise the number later. The sleep then leaves time for three more ticks.
    auto after_cancel = heartbeats_in(room.push.frames());
    std::this_thread::sleep_for(heartbeat * 3);
    EXPECT_EQ(heartbeats_in(room.push.frames()), after_cancel);
    EXPECT_FALSE(next_event(*room.events, 100ms)) << "a cancelled loop sends no Disconnected";
}

TEST(TiktokPush, FramesThatAreNotUsedAreDroppedAndTheLoopGoesOn)
{
    Room room;
    auto connection = room.connect();
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(room.push.wait_for_frames(1, 3s));
    room.push.send_binary(server_frame(chat_msg("json"), 1, true, "e", "json")); // wrong encoding: no ack, no event
    // This payload opens like gzip data but cannot be inflated, and the next frame is not a
    // readable push frame at all. Neither may end the loop.
    room.push.send_binary(pb::number(2, 2) + pb::bytes(6, "pb") + pb::bytes(8, "\x1F\x8B\x08garbage"));
    room.push.send_binary("\xFF\xFF");
    room.push.send_text("hello");
    room.push.send_ping("abc");
    room.push.send_binary(server_frame(chat_msg("sau"), 0, true, "e")); // log_id 0: no ack, events still
    room.push.send_binary(server_frame(chat_msg("cuối"), 9, true, ""));  // no internal_ext: no ack
    // Events come out in order, so "sau" arriving first proves that none of the frames sent before
    // it produced an event.
    auto event = next_event(*room.events, 3s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text, "sau");
    event = next_event(*room.events, 3s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text, "cuối");
    ASSERT_TRUE(room.push.wait_for_pongs(1, 2s));
    EXPECT_EQ(room.push.pongs()[0], "abc");
    // value() throws on a frame that does not decode, so this loop also checks that everything the
    // client sent is well formed.
    for (auto const& frame : room.push.frames())
        EXPECT_NE(decode_push_frame(frame.bytes).value().payload_type, "ack");

    room.push.send_close();
    ASSERT_TRUE(room.push.wait_for_end(3s));
    auto rest = drain_events(*room.events, 300ms);
    // A close from the server gives Disconnected alone; LiveEnded is kept for the control message.
    EXPECT_EQ(kinds(rest), (std::vector { LiveEvent::Kind::Disconnected }));
}

TEST(TiktokPush, AnEmptyJarSendsAnEmptyCookieHeader)
{
    Room room;
    // Cleared before connecting, because the handlers read the strings when the requests arrive.
    // The site then sends no Set-Cookie at all, while the sign service still sends its cookie
    // header with an empty value.
    room.site_cookie.clear();
    room.sign_cookies.clear();
    auto connection = room.connect();
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(room.push.wait_for_frames(1, 3s));
    EXPECT_EQ(room.push.handshake()->header("Cookie"), "");
    connection->push_loop.cancel();
    EXPECT_TRUE(room.push.wait_for_end(2s));
}

TEST(TiktokPush, AFirstBatchThatEndsTheLiveStillConnects)
{
    Room room(chat_msg("chào") + end_msg() + chat_msg("không"));
    auto connection = room.connect();
    ASSERT_TRUE(connection) << connection.error();
    // The chat after the end is cut off here just as in a pushed batch. LiveEnded is handed over
    // with the connection, which leaves only Disconnected for the channel.
    EXPECT_EQ(kinds(connection->first_events), (std::vector { LiveEvent::Kind::Chat, LiveEvent::Kind::LiveEnded }));
    auto events = drain_events(*room.events, 300ms);
    EXPECT_EQ(kinds(events), (std::vector { LiveEvent::Kind::Disconnected }));
    ASSERT_TRUE(room.push.wait_for_end(2s));
    auto frames = room.push.frames();
    ASSERT_EQ(frames.size(), 1u); // the room was entered, nothing else was sent
    EXPECT_EQ(decode_push_frame(frames[0].bytes).value().payload_type, "im_enter_room");
}

TEST(TiktokPush, ConnectFailuresGiveTheirTexts)
{
    {
        // The silent push server leaves the handshake unanswered. The limit drops from Room's 3 s
        // to 300 ms, so finishing in under 3 s shows that the setting is obeyed, and the single
        // connection shows that there is no second try.
        Room room({}, true);
        room.settings.connect_limit = 300ms;
        auto started = std::chrono::steady_clock::now();
        auto result = room.connect();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Timed out whilst connecting to WebSocket");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(room.push.connections(), 1u);
    }
    // Runs a whole attempt against a sign answer that names the given push address. Success is
    // turned into a text too, so an unexpected connection shows up as a plain mismatch.
    auto with_push_server = [](std::string push_server) {
        std::string body = pb::bytes(2, "c") + pb::bytes(10, push_server);
        Room room({}, false, FakeReply { 200, { { "x-set-tt-cookie", "a=1" } }, body }, true);
        auto result = room.connect();
        return result ? std::string("(connected)") : result.error();
    };
    EXPECT_EQ(with_push_server("ws://example.com/push"),
        "Error connecting to WebSocket: plain ws:// is refused for a host that is not a loopback address");
    EXPECT_EQ(with_push_server("https://127.0.0.1/push"), "Error connecting to WebSocket: unsupported address scheme \"https\"");
    auto empty = with_push_server("");
    EXPECT_TRUE(empty.starts_with("invalid address")) << empty;
    {
        // A port that was just in use and then given up: the fake server is destroyed at the end
        // of the inner block, and only its number lives on. Only the start of the error is
        // compared, as the rest depends on the system.
        std::uint16_t closed_port;
        {
            FakePushServer gone;
            closed_port = gone.port();
        }
        auto text = with_push_server(fmt::format("ws://127.0.0.1:{}/push", closed_port));
        EXPECT_TRUE(text.starts_with("Error connecting to WebSocket: ")) << text;
    }
    // The sign step's texts pass through unchanged.
    Room limited({}, false, FakeReply { 429, { { "retry-after", "12" } }, "{}" }, true);
    auto result = limited.connect();
    EXPECT_EQ(result.error(), "[Rate Limited] Too many connections started, try again later.  (retryAfter=12)");
}

TEST(TiktokPush, AStopRequestDropsTheAttempt)
{
    {
        // Stopped while the sign service keeps it waiting.
        Room room({}, false, FakeReply { .hang = true }, true);
        std::stop_source stop;
        // connect() blocks this thread, so the stop has to come from another one. The 300 ms give
        // the attempt time to reach the waiting server.
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        auto started = std::chrono::steady_clock::now();
        auto result = room.connect(stop.get_token());
        // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole program.
        stopper.join();
        ASSERT_FALSE(result);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_FALSE(next_event(*room.events, 100ms));
    }
    {
        // Stopped while the push server keeps the handshake waiting.
        Room room({}, true);
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        auto result = room.connect(stop.get_token());
        stopper.join();
        ASSERT_FALSE(result);
        // The stop comes at 300 ms and the connect limit is 3 s, so the timeout text here would
        // mean that the stop was ignored.
        EXPECT_NE(result.error(), "Timed out whilst connecting to WebSocket");
        EXPECT_FALSE(next_event(*room.events, 100ms));
    }
}

TEST(TiktokPush, TlsPeersAreVerifiedAgainstTheConfiguredRoots)
{
    auto certificate = make_test_certificate();
    Room room;
    // The TLS front stands before the plain push server, and the wss address below names the
    // front's port. A client that breaks off during TLS therefore leaves no WebSocket handshake at
    // the push server, which is what the check after the refusal relies on.
    FakeTlsFront front(room.push.port(), certificate);
    room.push_server = fmt::format("wss://127.0.0.1:{}/webcast/im/push/v2/", front.port());

    auto refused = room.connect(); // the system roots do not know our certificate
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Error connecting to WebSocket: certificate verify failed")) << refused.error();
    EXPECT_FALSE(room.push.handshake());

    // The process id in the name keeps test processes running at the same time from sharing one
    // file.
    auto roots = std::filesystem::temp_directory_path() / fmt::format("fw-tiktok-roots-{}.pem", ::getpid());
    {
        // The inner block closes the stream, so the certificate is written out before connect() is
        // told to read it.
        std::ofstream file(roots);
        file << certificate.certificate;
    }
    room.settings.ca_bundle = roots.string();
    auto connection = room.connect();
    // Removed before the ASSERT, so a failed connection leaves no file behind.
    std::filesystem::remove(roots);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(room.push.wait_for_frames(1, 3s));
    EXPECT_EQ(decode_push_frame(room.push.frames()[0].bytes).value().payload_type, "im_enter_room");
    EXPECT_EQ(room.push.handshake()->header("Host"), fmt::format("127.0.0.1:{}", front.port()));
    connection->push_loop.cancel();
    EXPECT_TRUE(room.push.wait_for_end(2s));
}

TEST(TiktokPush, EnterRoomFrameKeepsTheRandomIdInRange)
{
    // Makes a string of its own from the payload while the frame it was decoded from is still
    // alive.
    auto payload_of = [](std::string frame) { return std::string(decode_push_frame(frame).value().payload); };
    // Room 0 leaves field 1 out; the top bit of the random number is cleared; 0 becomes 1.
    EXPECT_EQ(pb::hex(payload_of(enter_room_frame(0, 0))), "20 0C 2A 08 61 75 64 69 65 6E 63 65 40 01 4A 01 30");
    // Both rules apply in turn: only the top bit is set, clearing it leaves 0, and 0 becomes 1, so
    // the bytes end as they do for a random number of 0.
    auto high = payload_of(enter_room_frame(5, 0x8000000000000000ull));
    EXPECT_EQ(pb::hex(high), "08 05 20 0C 2A 08 61 75 64 69 65 6E 63 65 40 01 4A 01 30");
    auto top = payload_of(enter_room_frame(5, ~0ull));
    // Sixty-three bits take nine varint bytes, eight FF and one 7F. With the key before them and
    // the three closing bytes that makes the 13 bytes cut off here.
    EXPECT_EQ(pb::hex(top.substr(top.size() - 13)), "40 FF FF FF FF FF FF FF FF 7F 4A 01 30"); // 2^63 - 1
    EXPECT_EQ(decode_push_frame(enter_room_frame(5, 1)).value().payload_type, "im_enter_room");
}

TEST(TiktokPush, ABatchStopsAtTheEndOfTheLive)
{
    auto channel = make_test_event_channel();
    LiveEventSender sender(channel);
    auto batch = decode_fetch_result(chat_msg("một") + end_msg() + chat_msg("hai") + chat_msg("ba"));
    ASSERT_TRUE(batch);
    // The outcome tells the caller whether to keep reading: live_ended once the control message is
    // met, go when the batch ran through.
    EXPECT_EQ(run_within(decode_push_events(batch->messages, 9, sender)), BatchOutcome::live_ended);
    auto events = drain_events(*channel, 50ms);
    EXPECT_EQ(kinds(events), (std::vector { LiveEvent::Kind::Chat, LiveEvent::Kind::LiveEnded }));
    EXPECT_EQ(events[0].generation, 9u);
    EXPECT_EQ(events[0].text, "một");

    // The lone byte 08 is a field key with no value behind it, so this chat cannot be decoded. It
    // is skipped like the unknown method, and the chat after it still arrives.
    auto with_bad = decode_fetch_result(chat_msg("a") + base_msg("WebcastChatMessage", "\x08") + chat_msg("b") + base_msg("Unknown", ""));
    ASSERT_TRUE(with_bad);
    EXPECT_EQ(run_within(decode_push_events(with_bad->messages, 9, sender)), BatchOutcome::go);
    EXPECT_EQ(kinds(drain_events(*channel, 50ms)), (std::vector { LiveEvent::Kind::Chat, LiveEvent::Kind::Chat }));
}

TEST(TiktokPush, QueryAndCookiePieces)
{
    FetchResult fetch;
    fetch.push_server = "wss://push.example/ws";
    fetch.cursor = "c";
    fetch.internal_ext = "";
    // A route parameter replaces a value of the same name, so cursor becomes r instead of c and
    // the leading version_code turns from 180800 into 270000. One with an empty value is left out.
    fetch.route_params = { { "cursor", "r" }, { "version_code", "270000" }, { "empty", "" } };
    auto address = push_address(fetch, "7", 0.5);
    EXPECT_TRUE(address.starts_with("wss://push.example/ws?version_code=270000&aid=1988&")) << address;
    EXPECT_NE(address.find("&client_enter=1&last_rtt=150.000&compress=gzip&room_id=7&internal_ext=&cursor=r&version_code=270000"),
        std::string::npos)
        << address;
    EXPECT_EQ(address.find("empty"), std::string::npos);
    // The last argument moves last_rtt: 0.0 gives 100.000 and 0.5 gave 150.000 above.
    EXPECT_NE(push_address(fetch, "7", 0.0).find("&last_rtt=100.000&"), std::string::npos);

    EXPECT_EQ(push_cookie_text({ { "sessionid", "s" }, { "sid_tt", "t" }, { "k", "v" } }), "k=v");
    EXPECT_EQ(push_cookie_text({ { "a", "1" }, { "B", "2" } }), "B=2; a=1");
    EXPECT_EQ(push_cookie_text({}), "");

    EXPECT_EQ(room_id_number("7372017263958461234"), 7372017263958461234ull);
    EXPECT_EQ(room_id_number("+12"), 12u);
    // This is 2^64, one more than fits. Overflow, a trailing letter, an empty text and a minus
    // sign all give 0, and for room 0 enter_room_frame leaves the room field out.
    EXPECT_EQ(room_id_number("18446744073709551616"), 0u);
    EXPECT_EQ(room_id_number("12a"), 0u);
    EXPECT_EQ(room_id_number(""), 0u);
    EXPECT_EQ(room_id_number("-1"), 0u);
}
