/*
 * Tests the way of a preview from pixels to browser: JPEG scaling, the frame broadcast, the
 * motion-JPEG stream, and the small rules for widths, waiting times, names and browser command
 * lines. The rule tests compare inputs with expected values, mostly in tables. The stream tests
 * use a real loopback connection: a frame sent into the broadcast is taken up by a coroutine on
 * the shared runtime, written to a socket and read back by the test thread. Dropping the last
 * sender ends the stream.
 */
#include "preview/capture.hpp"
#include "preview/frame_broadcast.hpp"
#include "preview/frame_scaling.hpp"
#include "preview/mjpeg_stream.hpp"
#include "preview/preview_browsers.hpp"
#include "preview/preview_server.hpp"
#include "preview/speak_on_line.hpp"

#include "test_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

namespace {

// Four bytes a pixel, filled with a repeating pattern; width is widened to size_t first so that
// the product is not computed in 32 bits.
std::vector<unsigned char> picture(std::uint32_t width, std::uint32_t height)
{
    std::vector<unsigned char> pixels(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7);
    return pixels;
}

TEST(FrameScaling, OutputSizesOfEachPath)
{
    struct Case {
        std::uint32_t width, height;
        std::uint32_t halved_width, halved_height;
        std::uint32_t box_width;
        std::uint32_t stretched_width, stretched_height;
    };
    // Halving stops before the width falls below 540. The box path divides by a whole factor, 1920
    // / 360 giving 5 and so 384, while stretching reaches 360 exactly and rounds the height down:
    // 1080 * 360 / 1920 = 202.5 becomes 202. The picture 200 wide is not enlarged.
    const Case cases[] = {
        { 1080, 1920, 540, 960, 360, 360, 640 },
        { 1920, 1080, 960, 540, 384, 360, 202 },
        { 720, 1280, 720, 1280, 360, 360, 640 },
        { 719, 100, 719, 100, 719, 360, 50 },
        { 200, 100, 200, 100, 200, 200, 100 },
    };
    for (const auto& c : cases) {
        auto pixels = picture(c.width, c.height);
        PixelRows rows { pixels.data(), pixels.size(), std::size_t(c.width) * 4, c.width, c.height };
        auto halved = encode_jpeg_halved(rows, 540);
        auto box = encode_jpeg_scaled(rows, 360);
        auto stretched = encode_jpeg_stretched(rows, 360);
        ASSERT_TRUE(halved && box && stretched) << c.width;
        EXPECT_EQ(jpeg_size(*halved), std::pair(c.halved_width, c.halved_height)) << c.width;
        EXPECT_EQ(jpeg_size(*box)->first, c.box_width) << c.width;
        EXPECT_EQ(jpeg_size(*stretched), std::pair(c.stretched_width, c.stretched_height)) << c.width;
    }
}

TEST(FrameScaling, RefusedPictures)
{
    // 4 x 4 pixels are 64 bytes in rows of 16; five rows would need 80, and a row of 8 bytes
    // cannot hold four pixels.
    auto pixels = picture(4, 4);
    EXPECT_FALSE(encode_jpeg_scaled(PixelRows { pixels.data(), pixels.size(), 16, 0, 4 }, 360));
    // Rows that do not fit in the bytes given.
    EXPECT_FALSE(encode_jpeg_scaled(PixelRows { pixels.data(), pixels.size(), 16, 4, 5 }, 360));
    EXPECT_FALSE(encode_jpeg_halved(PixelRows { pixels.data(), pixels.size(), 8, 4, 4 }, 2));
    // A picture shorter than its factor.
    auto wide = picture(400, 2);
    // 400 / 100 gives a factor of 4, and 2 rows divided by 4 leave none.
    EXPECT_FALSE(encode_jpeg_scaled(PixelRows { wide.data(), wide.size(), 1600, 400, 2 }, 100));
    EXPECT_EQ(halving_level(1080, 540), 1u);
    // 1079 halved would fall under 540, so it stays whole; 4320 goes through 2160 and 1080 to 540,
    // three halvings.
    EXPECT_EQ(halving_level(1079, 540), 0u);
    EXPECT_EQ(halving_level(4320, 540), 3u);
}

TEST(FrameBroadcast, ReadersGetNewFramesLagReportsAndTheEnd)
{
    auto frame = [](unsigned char n) { return std::make_shared<const std::vector<unsigned char>>(1, n); };
    auto [sender, early] = make_frame_broadcast();
    EXPECT_TRUE(sender.send(frame(1)));
    FrameSubscription late = subscribe(sender);
    auto newest = late.try_next();
    ASSERT_TRUE(newest) << "a new reader gets the newest frame at once";
    EXPECT_EQ(newest->frame->front(), 1);
    EXPECT_FALSE(late.try_next());
    for (unsigned char n = 2; n <= 7; ++n)
        EXPECT_TRUE(sender.send(frame(n)));
    // early has read nothing while frames 1 to 7 were sent. Four are kept, so its first read
    // reports 3 missed and the following ones give 4 to 7.
    auto lag = early.try_next();
    ASSERT_TRUE(lag);
    EXPECT_EQ(lag->kind, FrameRead::Kind::lagged);
    EXPECT_EQ(lag->missed, 3u);
    std::vector<unsigned char> seen;
    while (auto read = early.try_next())
        if (read->kind == FrameRead::Kind::frame)
            seen.push_back(read->frame->front());
    EXPECT_EQ(seen, (std::vector<unsigned char> { 4, 5, 6, 7 }));
    EXPECT_EQ(sender.subscription_count(), 2u);
    { FrameSubscription gone = std::move(late); }
    EXPECT_EQ(sender.subscription_count(), 1u);
    // The broadcast ends with its last sender, not its first: while the copy lives an empty read
    // means that nothing is there yet, and after it the read reports the end.
    FrameSender copy = sender;
    sender = FrameSender {};
    EXPECT_FALSE(early.try_next()) << "one sender is left";
    copy = FrameSender {};
    EXPECT_EQ(early.try_next()->kind, FrameRead::Kind::ended);

    auto [lonely, reader] = make_frame_broadcast();
    { FrameSubscription dropped = std::move(reader); }
    EXPECT_FALSE(lonely.send(frame(1))) << "no reader left";
}

// A motion-JPEG stream of a broadcast to a client on this machine, which reads it
// with blocking calls (bounded, so a part that never comes fails the test).
struct MjpegClient {
    using tcp = asio::ip::tcp;
    // Not run by anyone, as the client makes blocking calls. It is declared before the socket,
    // which is built from it and must be destroyed first.
    asio::io_context client_io;
    tcp::socket client { client_io };
    std::pair<FrameSender, FrameSubscription> broadcast = make_frame_broadcast();
    std::promise<MjpegEnd> ended;

    MjpegClient()
    {
        ensure_runtime();
        tcp::acceptor acceptor(app_runtime(), { asio::ip::address_v4::loopback(), 0 });
        // connect can return before accept is called, since the system queues the finished
        // connection on the listening socket.
        client.connect(acceptor.local_endpoint());
        timeval limit { 20, 0 };
        setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        tcp::socket server(asio::make_strand(app_runtime()));
        acceptor.accept(server);
        // Taken before server is moved into the lambda below. It is a strand, which keeps the
        // coroutine from running on two threads at once.
        auto executor = server.get_executor();
        // The lambda owns the server socket and refers to this object, so an MjpegClient has to
        // stay alive until its stream has ended. It goes to co_spawn uncalled, which keeps the
        // captures alive as long as the coroutine runs.
        auto body = [this, server = std::move(server)]() mutable -> asio::awaitable<void> {
            auto write = [&server](MjpegPieces pieces) -> asio::awaitable<bool> {
                auto [error, written] = co_await asio::async_write(server, pieces, asio::as_tuple(asio::use_awaitable));
                co_return !error;
            };
            ended.set_value(co_await stream_mjpeg(server, broadcast.second, write));
        };
        asio::co_spawn(executor, std::move(body), asio::detached);
    }

    void send(std::string text)
    {
        broadcast.first.send(std::make_shared<const std::vector<unsigned char>>(text.begin(), text.end()));
    }

    // Exactly `count` bytes, as soon as they are there.
    std::string read(std::size_t count)
    {
        std::string got(count, '\0');
        boost::system::error_code error;
        // Keeps what had come when an error stopped the read, so the caller's comparison fails and
        // shows the partial text.
        got.resize(asio::read(client, asio::buffer(got), error));
        return got;
    }

    // To be called once for each client, since a promise hands out its future one time only.
    std::optional<MjpegEnd> outcome()
    {
        auto future = ended.get_future();
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }
};

// A browser shows a part once the head of the next one has come: each picture's part
// is ended by that head at once, with no frame after it.
TEST(MjpegStream, EveryPictureIsFollowedAtOnceByTheNextHead)
{
    const std::string head = "Content-Type: image/jpeg\r\n\r\n";
    const std::string next = "\r\n--frame\r\n" + head;
    MjpegClient stream;
    stream.send("first");
    std::string opened = "--frame\r\n" + head + "first" + next;
    EXPECT_EQ(stream.read(opened.size()), opened);
    stream.send("second");
    // The head for this picture was already read together with the first one, so the data starts
    // right at the picture's bytes.
    EXPECT_EQ(stream.read(6 + next.size()), "second" + next);
    stream.broadcast.first = FrameSender {};
    EXPECT_EQ(stream.read(13), "\r\n--frame--\r\n");
    EXPECT_EQ(stream.outcome(), MjpegEnd::capture_ended);

    // With no earlier picture there is no line break before the closing boundary: 11 bytes here
    // against 13 above.
    MjpegClient empty;
    empty.broadcast.first = FrameSender {};
    EXPECT_EQ(empty.read(11), "--frame--\r\n") << "a capture that ends before its first picture";
    EXPECT_EQ(empty.outcome(), MjpegEnd::capture_ended);
}

// A still window sends nothing for as long as it stays still: the client's end is
// seen without a frame, and its subscription (its place among the readers) goes.
TEST(MjpegStream, AClientThatLeavesIsLetGoWhileNoFrameComes)
{
    const std::string opening = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
    MjpegClient stream;
    stream.send("only");
    EXPECT_EQ(stream.read(opening.size() + 4), opening + "only");
    stream.client.close();
    EXPECT_EQ(stream.outcome(), MjpegEnd::client_left);
}

TEST(Capture, WidthsAreRoundedToAFewSteps)
{
    // Widths go to a nearby step, down for 1081 and 241 and up for 1919; 5000 is held to 1920 and
    // 0 stays 0.
    EXPECT_EQ(rounded_capture_width(0), 0u);
    EXPECT_EQ(rounded_capture_width(1080), 1080u);
    EXPECT_EQ(rounded_capture_width(1081), 1080u);
    EXPECT_EQ(rounded_capture_width(241), 240u);
    EXPECT_EQ(rounded_capture_width(1919), 1920u);
    EXPECT_EQ(rounded_capture_width(5000), 1920u);
}

TEST(SpeechWait, LimitFollowsLengthAndRate)
{
    struct Case {
        std::size_t characters;
        double rate;
        double seconds;
    };
    // The rows fit 6 + characters / (12 * rate) seconds, with the rate kept within 0.5 to 2 and
    // the result within 10 to 45. For 60 characters at rate 0.25 the rate counts as 0.5: 60 / 6 +
    // 6 = 16.
    const Case cases[] = { { 0, 1, 10 }, { 48, 1, 10 }, { 60, 1, 11 }, { 600, 1, 45 }, { 60, 0.25, 16 }, { 120, 3, 11 },
                           { 66, 1, 11.5 } };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(speech_wait_seconds(c.characters, c.rate), c.seconds) << c.characters << " " << c.rate;
    // Half rounds to the even number.
    for (auto [limit, text] : { std::pair { 10.0, "10s" }, { 10.5, "10s" }, { 11.5, "12s" }, { 11.4, "11s" }, { 45.0, "45s" } })
        EXPECT_EQ(speech_timeout_report(limit).dump(),
                  fmt::format(R"({{"timeout":true,"error":"cửa sổ game không báo đọc xong sau {}"}})", text))
            << limit;
}

TEST(PreviewRoutes, NameRules)
{
    struct Case {
        const char* name;
        const char* type;
    };
    // The ending is case-sensitive and the part before it may be empty, but a second dot, a space
    // or a slash there refuses the name.
    const Case cases[] = { { "a.mp3", "audio/mpeg" }, { ".mp3", "audio/mpeg" }, { "x_y-1.ogg", "audio/ogg" },
                           { "v.wav", "audio/wav" }, { "a.MP3", nullptr }, { "a..mp3", nullptr }, { "a b.mp3", nullptr },
                           { "a/b.mp3", nullptr }, { "mp3", nullptr }, { "", nullptr }, { "a.txt", nullptr } };
    for (const auto& c : cases) {
        auto type = speech_file_type(c.name);
        if (c.type)
            EXPECT_EQ(type.value_or(""), c.type) << c.name;
        else
            EXPECT_FALSE(type) << c.name;
    }
    EXPECT_TRUE(is_safe_name("wg_2-b"));
    EXPECT_FALSE(is_safe_name("w.g"));
    EXPECT_FALSE(is_safe_name(""));
    // The second argument is the largest value allowed, itself included. 18446744073709551616 is
    // one above the 64-bit maximum and is refused instead of wrapping to 0.
    EXPECT_EQ(parse_unsigned("+42", UINT64_MAX), 42u);
    EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX));
    EXPECT_FALSE(parse_unsigned("4294967296", UINT32_MAX));
    EXPECT_FALSE(parse_unsigned("x", UINT64_MAX));
    EXPECT_FALSE(parse_unsigned("", UINT64_MAX));
}

TEST(PreviewRoutes, OverlayLogText)
{
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += "ấ";
    std::string cut = overlay_log_text(long_text);
    // The cut comes after 200 characters, not 200 bytes, so it does not split a multi-byte
    // character.
    EXPECT_EQ(cut.size(), 200 * std::string("ấ").size());
    EXPECT_EQ(overlay_log_text("a\nb\tc\x7f"), "a b c ");
    EXPECT_EQ(overlay_log_text(""), "");
}

TEST(PreviewBrowsers, ScanPatternAndKillPrefix)
{
    struct Scan {
        const char* command_line;
        std::optional<std::uint32_t> line;
    };
    const Scan scans[] = {
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-2\" x", 2 },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview --app=x", 1 },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-99999999999 --app", 1 },
        { "chromium --user-data-dir=/s/fernwick/fernwickpreview-31", 31 },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-3/Default", 3 },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreviewX", std::nullopt },
        { "chromium --user-data-dir=/s/other", std::nullopt },
    };
    for (const auto& scan : scans)
        EXPECT_EQ(preview_line_of(scan.command_line), scan.line) << scan.command_line;

    struct Kill {
        const char* command_line;
        std::uint32_t line;
        bool ends;
    };
    const fs::path profiles = "/s/Fernwick";
    const Kill kills[] = {
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-2", 2, true },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-2 --app=x", 2, true },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-21", 2, false },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-2x", 2, false },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-2\tx", 2, false },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview", 1, true },
        { "chromium --user-data-dir=/s/fernwick/FernwickPreview-1", 1, false },
        { "chromium --user-data-dir=/elsewhere/FernwickPreview-2", 2, false },
    };
    for (const auto& kill : kills)
        EXPECT_EQ(is_preview_of_line(kill.command_line, kill.line, profiles), kill.ends) << kill.command_line;
    EXPECT_TRUE(is_preview_browser_name("chromium"));
    EXPECT_TRUE(is_preview_browser_name("msedge"));
    EXPECT_FALSE(is_preview_browser_name("firefox"));
}

}
