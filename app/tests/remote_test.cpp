// The pieces of remote viewing that stand on their own: the chunk broadcast, the
// capture registry, the sample conversions and mixes, the guard, the routes'
// readers, the view key and the process tree reader.
#include "base/connection_caps.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "platform/process_tree.hpp"
#include "remote/audio_records.hpp"
#include "remote/chunk_channel.hpp"
#include "remote/device_capture.hpp"
#include "remote/remote_guard.hpp"
#include "remote/remote_limits.hpp"
#include "test_runtime.hpp"
#include "remote/remote_server.hpp"
#include "remote/repeat_gate.hpp"
#include "remote/view_key.hpp"
#include "remote/window_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace http = boost::beast::http;

// The chunks a receiver gets until it would have to wait (then `interrupt` ends it).
std::vector<std::string> drain(ChunkReceiver& receiver, std::size_t most)
{
    // Each turn runs one next() on the runtime and blocks this thread until it is done. next()
    // waits while the channel is open and empty, so most must not exceed what is there unless the
    // sender has gone or an interrupt is due.
    std::vector<std::string> got;
    for (std::size_t i = 0; i < most; ++i) {
        std::optional<AudioChunk> chunk;
        // The lambda is a temporary that lives to the end of this statement, and block_on returns
        // before that, so the coroutine's captures stay valid.
        block_on([&]() -> asio::awaitable<void> { chunk = co_await receiver.next(); }(), "drain");
        if (!chunk)
            break;
        got.push_back(**chunk);
    }
    return got;
}

AudioChunk chunk_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::vector<std::int16_t> samples_of(const std::string& bytes)
{
    // Two bytes make one sample, low byte first; uint8_t keeps a low byte above 127 from being
    // sign-extended over the high one. An odd last byte is dropped.
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) | (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return out;
}

TEST(ChunkChannel, ReceiversGetEveryChunkThenTheLaggardSkipsToTheOldestKept)
{
    ensure_runtime();
    // Held by pointer so that the test can drop the sender midway; the receivers then drain what
    // is kept and end instead of waiting.
    auto sender = std::make_unique<ChunkSender>(make_chunk_channel());
    sender->publish(chunk_of("nobody")); // dropped: no receiver yet
    ChunkReceiver first(*sender);
    EXPECT_EQ(sender->receiver_count(), 1u);
    for (int i = 0; i < 70; ++i)
        sender->publish(chunk_of(std::to_string(i)));
    {
        ChunkReceiver late(*sender);
        EXPECT_EQ(sender->receiver_count(), 2u);
        sender->publish(chunk_of("70"));
        sender.reset();
        EXPECT_EQ(drain(late, 10), std::vector<std::string> { "70" });
    }
    auto got = drain(first, 100);
    // 71 chunks, 0 to 70, went out while first read nothing. The oldest one kept is 7, so the
    // channel holds 71 - 7 = 64, and the lost ones are skipped without a report.
    ASSERT_EQ(got.size(), chunk_slots);
    EXPECT_EQ(got.front(), "7");
    EXPECT_EQ(got.back(), "70");
}

TEST(ChunkChannel, InterruptEndsAWaitingReceiver)
{
    ensure_runtime();
    ChunkSender sender = make_chunk_channel();
    ChunkReceiver receiver(sender);
    // The pause gives drain time to start waiting before the interrupt comes; the sender stays
    // alive, so its end cannot be what stops the wait.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        receiver.interrupt();
    });
    EXPECT_TRUE(drain(receiver, 1).empty());
    later.join();
}

TEST(CaptureRegistry, JoinsOnlyALiveMatchingCaptureAndRemovesOnlyItsOwnToken)
{
    ensure_runtime();
    ChunkSender sender = make_chunk_channel();
    auto listener = std::make_unique<ChunkReceiver>(sender);
    insert_capture_entry(5, AudioCaptureEntry { "77|", "Loa", sender, 48000 });
    EXPECT_FALSE(join_running_capture(5, "77|cable"));
    auto joined = join_running_capture(5, "77|");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->rate, 48000u);
    EXPECT_EQ(joined->label, "Loa");
    // Both the joined capture and the listener have to go before the next attempt, so that no
    // receiver is left on the channel.
    joined.reset();
    listener.reset();
    // Same token, but its last listener has gone: a new capture is due.
    EXPECT_FALSE(join_running_capture(5, "77|"));
    auto again = std::make_unique<ChunkReceiver>(sender);
    // A token other than the entry's own removes nothing, so a capture that ends late does not
    // take away the entry of its successor.
    remove_capture_entry_if(5, "78|");
    EXPECT_TRUE(join_running_capture(5, "77|"));
    remove_capture_entry_if(5, "77|");
    EXPECT_FALSE(join_running_capture(5, "77|"));
}

TEST(CaptureReply, ADroppedReplySaysTheCaptureEndedUnreported)
{
    ensure_runtime();
    // The reply object below goes out of scope unanswered, and its destruction sends the failure;
    // otherwise the side waiting on this channel would get no answer.
    auto channel = make_capture_reply_channel();
    { CaptureStartReply reply(channel); }
    std::optional<CaptureStartOutcome> outcome;
    block_on([&]() -> asio::awaitable<void> {
        auto [error, value] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        outcome = std::move(value);
    }(), "reply");
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<CaptureFailed>(*outcome));
    EXPECT_EQ(std::get<CaptureFailed>(*outcome).message, "không mở được luồng thu");
}

// Either floats or shorts is filled, and that picks the overload under test.
struct DeviceCase {
    std::vector<float> floats;
    std::vector<std::int16_t> shorts;
    std::vector<std::int16_t> expected;
};

TEST(DeviceCapture, FramesMixToMonoSamples)
{
    ensure_runtime();
    // Each pair is one stereo frame. The values fit an average held within -1 to 1, multiplied by
    // 32767 and cut toward zero: 16384 / 32768 = 0.5 gives 16383. The lone 0.5 is halved to 0.25
    // and gives 8191, and NaN becomes 0.
    const std::vector<DeviceCase> cases = {
        { { 0.5f, -0.5f }, {}, { 0 } },
        { { 1.0f, 1.0f }, {}, { 32767 } },
        { { -1.0f, -1.0f }, {}, { -32767 } },
        { { 2.0f, 2.0f }, {}, { 32767 } },
        { { NAN, NAN }, {}, { 0 } },
        { {}, { 16384, 16384 }, { 16383 } },
        // A short last frame is still divided by the channel count.
        { { 0.5f, 0.5f, 0.5f }, {}, { 16383, 8191 } },
    };
    for (const auto& c : cases) {
        ChunkSender sender = make_chunk_channel();
        ChunkReceiver receiver(sender);
        DeviceCaptureState state(sender, 2, 2); // two samples a chunk
        if (!c.floats.empty())
            mix_to_mono(state, std::span<const float>(c.floats));
        else
            mix_to_mono(state, std::span<const std::int16_t>(c.shorts));
        // Two frames of silence fill up the chunk in the cases with a single sample, as a chunk
        // goes out when it is full; the resize below cuts the filler off.
        mix_to_mono(state, std::span<const float>(std::vector<float>(4, 0.0f)));
        auto got = drain(receiver, 1);
        ASSERT_EQ(got.size(), 1u);
        auto samples = samples_of(got[0]);
        samples.resize(c.expected.size());
        EXPECT_EQ(samples, c.expected);
    }
}

TEST(DeviceCapture, ChunksAreTwentyMillisecondsAtTheDeviceRate)
{
    ensure_runtime();
    for (auto [rate, bytes] : { std::pair { 48000u, 1920u }, std::pair { 44100u, 1764u } }) {
        ChunkSender sender = make_chunk_channel();
        ChunkReceiver receiver(sender);
        DeviceCaptureState state(sender, rate / 50, 2);
        // One frame more than a chunk: at 48000, 960 samples make 1920 bytes, and the 961st stays
        // pending as 2 bytes. At 44100 a chunk is 882 samples, 1764 bytes.
        std::vector<float> frames(2 * rate / 50 + 2, 0.25f);
        mix_to_mono(state, std::span<const float>(frames));
        auto got = drain(receiver, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), bytes);
        EXPECT_EQ(state.pending.size(), 2u);
    }
}

TEST(DeviceCapture, OnlyPlaybackDevicesWhoseNameHoldsTheKey)
{
    std::vector<PulseSink> sinks(2);
    sinks[0].description = "Speakers (High Definition Audio)";
    sinks[1].description = "CABLE Input (VB-Audio Virtual Cable)";
    // The result points into sinks, so it holds as long as that vector is left unchanged.
    EXPECT_EQ(match_playback_device(sinks, "cable input"), &sinks[1]);
    EXPECT_EQ(match_playback_device(sinks, "micro"), nullptr);
    EXPECT_EQ(lower_text("ĐÀI Cable"), "đài cable");
}

// Builds raw stream bytes, the left and then the right sample of each frame in the machine's byte
// order, and repeats the list as a whole.
std::vector<std::uint8_t> stereo(std::initializer_list<std::pair<std::int16_t, std::int16_t>> frames, std::size_t repeat = 1)
{
    std::vector<std::uint8_t> out;
    for (std::size_t r = 0; r < repeat; ++r)
        for (auto [left, right] : frames) {
            std::uint8_t bytes[4];
            std::memcpy(bytes, &left, 2);
            std::memcpy(bytes + 2, &right, 2);
            out.insert(out.end(), bytes, bytes + 4);
        }
    return out;
}

TEST(WindowSound, StereoMixesDownAndStreamsAddUp)
{
    ensure_runtime();
    // Halves go toward zero: 3 / 2 gives 1 and -3 / 2 gives -1. The extreme pairs check that the
    // sum is formed in more than 16 bits.
    const std::vector<std::pair<std::pair<std::int16_t, std::int16_t>, std::int16_t>> frames = {
        { { 3, 0 }, 1 }, { { -3, 0 }, -1 }, { { 32767, 32767 }, 32767 }, { { -32768, -32768 }, -32768 },
    };
    for (auto [frame, expected] : frames) {
        ChunkSender sender = make_chunk_channel();
        ChunkReceiver receiver(sender);
        WindowSoundMixer mixer(sender);
        mixer.feed(1, stereo({ frame }, 960));
        auto got = drain(receiver, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), window_chunk_bytes);
        EXPECT_EQ(samples_of(got[0])[959], expected);
    }

    ChunkSender sender = make_chunk_channel();
    ChunkReceiver receiver(sender);
    WindowSoundMixer mixer(sender);
    // 1,000 frames: one chunk out, 40 samples wait for the next.
    mixer.feed(1, stereo({ { 100, 100 } }, 500));
    // Stream 2 gives 500 samples and then falls silent. The chunk goes out once stream 1 has 960,
    // and what stream 2 lacks counts as zero: 20100 at sample 0, 100 at sample 600.
    mixer.feed(2, stereo({ { 20000, 20000 } }, 500));
    mixer.feed(1, stereo({ { 100, 100 } }, 500));
    auto got = drain(receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    auto samples = samples_of(got[0]);
    EXPECT_EQ(samples[0], 20100);
    EXPECT_EQ(samples[600], 100);
    mixer.feed(2, stereo({ { 20000, 20000 } }, 960));
    got = drain(receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    samples = samples_of(got[0]);
    EXPECT_EQ(samples[39], 20100); // what was left of the first stream
    EXPECT_EQ(samples[40], 20000);
    // 20000 + 20000 = 40000 is above 32767 and is held there instead of wrapping to a negative
    // value; from sample 500 on, stream 1 has run out.
    mixer.feed(1, stereo({ { 20000, 20000 } }, 500));
    mixer.feed(2, stereo({ { 20000, 20000 } }, 960));
    got = drain(receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    samples = samples_of(got[0]);
    EXPECT_EQ(samples[0], 32767); // two loud streams saturate
    EXPECT_EQ(samples[500], 20000);
}

TEST(RemoteRoutes, LineIdsAndWidths)
{
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> ids = {
        { "7", 7 }, { "+007", 7 }, { "4294967295", 4294967295u }, { "4294967296", std::nullopt },
        { "abc", std::nullopt }, { "-1", std::nullopt }, { "+", std::nullopt }, { "1a", std::nullopt },
    };
    for (const auto& [text, expected] : ids)
        EXPECT_EQ(parse_line_id(text), expected) << text;
    // A width that cannot be read falls back to 1080, while a readable one is held within 240 to
    // 1920. %2B is an encoded plus sign, so the value is decoded before it is read.
    const std::vector<std::pair<std::string, std::uint32_t>> widths = {
        { "", 1080 }, { "w=", 1080 }, { "w=abc", 1080 }, { "w=-5", 1080 }, { "w=99999999999", 1080 },
        { "w=100", 240 }, { "w=5000", 1920 }, { "w=%2B720", 720 }, { "t=1&w=720", 720 },
    };
    for (const auto& [query, expected] : widths)
        EXPECT_EQ(remote_picture_width(query), expected) << query;
    auto page = remote_viewer_page(42);
    EXPECT_NE(page.find("var ID = 42;"), std::string::npos);
    EXPECT_EQ(page.find("__ID__"), std::string::npos);
    EXPECT_NE(page.find("<title>Fernwick - Máy xa</title>"), std::string::npos);
}

const std::string& test_key()
{
    static const std::string key = "0123456789abcdef01234567";
    return key;
}

// peer is the address of the connection, apart from what the headers claim; sound marks a request
// for which Origin counts, and cookie says whether the verdict asks to set the view cookie.
struct GuardCase {
    std::string peer;
    std::vector<std::pair<http::field, std::string>> headers;
    std::string query;
    bool sound;
    bool refused;
    bool cookie;
};

TEST(RemoteGuard, ThisMachineByNameOrTheKey)
{
    const auto key = test_key();
    // A viewer on this machine passes without a key when Host names this machine with the served
    // port 3090. Others need the whole key: from the query it also sets the cookie, but not if the
    // cookie is already there. For sound, an Origin that differs from Host is refused even with
    // the key.
    const std::vector<GuardCase> cases = {
        { "127.0.0.1", { { http::field::host, "127.0.0.1:3090" } }, "", false, false, false },
        { "::1", { { http::field::host, "localhost:3090" } }, "", false, false, false },
        { "::ffff:127.0.0.1", { { http::field::host, "[::1]:3090" } }, "", false, false, false },
        // Another name for this machine may be a rebinding page: the key is needed.
        { "127.0.0.1", { { http::field::host, "evil.example:3090" } }, "", false, true, false },
        { "127.0.0.1", { { http::field::host, "127.0.0.1:3091" } }, "", false, true, false },
        { "192.168.1.9", { { http::field::host, "192.168.1.5:3090" } }, "", false, true, false },
        { "192.168.1.9", { { http::field::host, "192.168.1.5:3090" } }, "k=" + key, false, false, true },
        { "192.168.1.9", { { http::field::host, "192.168.1.5:3090" } }, "k=" + key + "x", false, true, false },
        { "192.168.1.9", { { http::field::host, "h:3090" }, { http::field::cookie, "a=1; fwk=" + key } }, "", false, false, false },
        { "192.168.1.9", { { http::field::host, "h:3090" }, { http::field::cookie, "fwk=" + key } }, "k=" + key, false, false, false },
        { "127.0.0.1", { { http::field::host, "127.0.0.1:3090" } }, "", true, false, false },
        { "127.0.0.1", { { http::field::host, "127.0.0.1:3090" }, { http::field::origin, "http://127.0.0.1:3090" } }, "", true, false, false },
        { "127.0.0.1", { { http::field::host, "127.0.0.1:3090" }, { http::field::origin, "http://evil.example" } }, "", true, true, false },
        { "192.168.1.9", { { http::field::host, "h:3090" }, { http::field::origin, "http://other:3090" } }, "k=" + key, true, true, false },
    };
    for (const auto& c : cases) {
        http::fields headers;
        for (const auto& [name, value] : c.headers)
            headers.insert(name, value);
        RemoteGuardRequest request { boost::asio::ip::make_address(c.peer), &headers, c.query, 3090, c.sound };
        auto verdict = remote_guard(request, test_key);
        EXPECT_EQ(verdict.refused, c.refused) << c.peer << " " << c.query;
        EXPECT_EQ(verdict.set_view_cookie, c.cookie) << c.peer << " " << c.query;
    }
    // Such a header tells that a proxy passed the request on, so the loopback peer may be the
    // proxy and the viewer elsewhere; the free pass for this machine does not apply.
    for (const char* header : { "x-forwarded-for", "x-real-ip", "cf-connecting-ip" }) {
        http::fields headers;
        headers.insert(http::field::host, "127.0.0.1:3090");
        headers.insert(header, "203.0.113.4");
        RemoteGuardRequest request { boost::asio::ip::make_address("127.0.0.1"), &headers, "", 3090, false };
        EXPECT_TRUE(remote_guard(request, test_key).refused) << header;
    }
    // 31536000 seconds are 365 days, and HttpOnly keeps page scripts from reading the key.
    EXPECT_EQ(view_cookie(key), "fwk=" + key + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
}

TEST(ViewKey, KeepsAGoodKeyAndReplacesABadOneOwnerOnly)
{
    auto dir = std::filesystem::temp_directory_path() / ("fw-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "view_key.txt";
    std::ofstream(file) << " ABCDEF0123456789abcdef01\n";
    EXPECT_EQ(load_or_create_view_key(dir), "ABCDEF0123456789abcdef01");
    // Too short, a letter outside hexadecimal, and a good key behind a UTF-8 byte order mark. That
    // literal is in two pieces because the hex escape would otherwise take in the digits after it.
    for (const char* bad : { "abc", "0123456789abcdef0123456g", "\xEF\xBB\xBF" "0123456789abcdef01234567" }) {
        std::ofstream(file, std::ios::trunc) << bad;
        auto key = load_or_create_view_key(dir);
        EXPECT_EQ(key.size(), 24u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        std::ifstream in(file);
        std::string stored((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(stored, key);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The file already existed with the mode the stream gave it, so replacing a key has to
        // narrow the mode too, not just creating one.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    std::filesystem::remove_all(dir);
}

TEST(ProcessTree, ParentFromStatAndOwnAncestry)
{
    // The parent is the second field after the last parenthesis; the process name itself is a) b)
    // c.
    EXPECT_EQ(parse_parent_pid("12 (a) b) c) S 34 12 12"), 34);
    EXPECT_EQ(parse_parent_pid("12 (x"), std::nullopt);
    EXPECT_TRUE(descends_from(::getpid(), ::getppid()));
    // A process counts as its own descendant, while a parent does not descend from its child.
    EXPECT_TRUE(descends_from(::getpid(), ::getpid()));
    EXPECT_FALSE(descends_from(::getppid(), ::getpid()));
}

TEST(RemoteServer, APortInUseIsLoggedAndNothingServes)
{
    TestAppRoot root;
    auto log_file = root.data() / "fernwick.log";
    ensure_runtime();
    // Stays open to the end of the test and so holds the port that the server is then told to use
    // through the environment.
    boost::asio::ip::tcp::acceptor taken(app_runtime(), { boost::asio::ip::address_v4::any(), 0 });
    auto port = taken.local_endpoint().port();
    ::setenv("FW_REMOTE_PORT", std::to_string(port).c_str(), 1);
    // block_on waits for the server's coroutine to finish, so the failure to open the port has to
    // end it.
    block_on(run_remote_server(), "remote server");
    ::unsetenv("FW_REMOTE_PORT");
    std::ifstream in(log_file);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find(fmt::format("] [Máy xa] Không mở được cổng {}: Address already in use\n", port)), std::string::npos) << log;
    EXPECT_EQ(log.find("Mở http://"), std::string::npos);
}

TEST(RemoteLimits, SlotsComeBackWhenDropped)
{
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(take_viewer_slot(ViewerRoute::sound, 9));
    EXPECT_EQ(take_viewer_slot(ViewerRoute::sound, 9), nullptr);
    EXPECT_NE(take_viewer_slot(ViewerRoute::video, 9), nullptr);
    held.pop_back();
    EXPECT_NE(take_viewer_slot(ViewerRoute::sound, 9), nullptr);
}


TEST(ConnectionCaps, EachAddressHasItsShareAndAllTogetherTheTotal)
{
    auto a = boost::asio::ip::make_address("192.0.2.1");
    auto b = boost::asio::ip::make_address("192.0.2.2");
    auto c = boost::asio::ip::make_address("192.0.2.3");
    // Five places in total, three for one address.
    ConnectionPlaces places({ 5, 3 });
    std::vector<std::shared_ptr<void>> held;
    // held keeps each place alive; one that is not stored would come back as soon as the lambda
    // returns.
    auto take = [&](const auto& peer) {
        auto place = places.take(peer);
        if (place)
            held.push_back(place);
        return place != nullptr;
    };
    EXPECT_TRUE(take(a) && take(a) && take(a));
    EXPECT_FALSE(take(a)) << "the address has its share";
    EXPECT_TRUE(take(b) && take(b));
    EXPECT_FALSE(take(c)) << "the server has its total";
    // Gives back one of a's places: a has 2, b has 2, and c takes the fifth. The refusal of a that
    // follows comes from the total, as its own share has room again.
    held.erase(held.begin());
    EXPECT_TRUE(take(c)) << "a dropped place comes back";
    EXPECT_FALSE(take(a));
    held.clear();
    EXPECT_TRUE(take(c) && take(c) && take(c));
    EXPECT_FALSE(take(c));
}

TEST(RepeatGate, FirstTimeThenOnceAnIntervalEachTextAndOneTurnForTheRest)
{
    using namespace std::chrono_literals;
    // An interval of 60 seconds and room for two remembered texts; the times are passed in, so the
    // test does not have to wait.
    RepeatGate gate(60s, 2);
    RepeatGate::Clock::time_point start {};
    struct Step {
        std::chrono::milliseconds at;
        std::string text;
        bool logged;
    };
    // The steps build on one another, as the gate keeps its state. A refused repeat does not
    // extend the wait: a is refused at 59999 and admitted at 60000, 60 seconds after its last
    // admission, and b from 3000 returns at 63000.
    const Step steps[] = {
        { 0ms, "a", true },
        { 1500ms, "a", false },
        { 3000ms, "b", true },
        { 4500ms, "a", false },
        { 6000ms, "c", true },   // beyond the two remembered texts: the shared turn
        { 7500ms, "d", false },  // the shared turn is taken
        { 59999ms, "a", false },
        { 60000ms, "a", true },  // a minute after the first
        { 61500ms, "a", false },
        { 63000ms, "b", true },
    };
    for (const auto& step : steps)
        EXPECT_EQ(gate.admit(step.text, start + step.at), step.logged) << step.text << " at " << step.at.count();
}

}
