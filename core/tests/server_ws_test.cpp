#include "server/frame_limit_stream.hpp"
#include "lines/ws_outbox.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// A masked client frame header announcing `length` payload bytes.
std::vector<unsigned char> frame_header(std::uint64_t length)
{
    std::vector<unsigned char> header = { 0x81 };
    if (length < 126) {
        header.push_back(0x80 | static_cast<unsigned char>(length));
    } else if (length <= 0xFFFF) {
        header.push_back(0x80 | 126);
        header.push_back(static_cast<unsigned char>(length >> 8));
        header.push_back(static_cast<unsigned char>(length));
    } else {
        header.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(static_cast<unsigned char>(length >> shift));
    }
    for (int i = 0; i < 4; ++i)
        header.push_back(0x5A); // mask key
    return header;
}

// Feeds `bytes` in pieces of `step` bytes; false once the watch refuses.
bool feed_in_pieces(FrameWatch& watch, const std::vector<unsigned char>& bytes, std::size_t step)
{
    for (std::size_t at = 0; at < bytes.size(); at += step)
        if (!watch.feed(bytes.data() + at, std::min(step, bytes.size() - at)))
            return false;
    return true;
}

} // namespace

TEST(FrameWatch, FollowsFramesAcrossReadsAndRefusesAnOversizedOne)
{
    for (std::size_t step : { 1u, 3u, 1000u }) {
        FrameWatch watch(70000);
        std::vector<unsigned char> stream;
        for (std::uint64_t length : { 0ull, 125ull, 126ull, 70000ull }) {
            auto header = frame_header(length);
            stream.insert(stream.end(), header.begin(), header.end());
            // Payload bytes that look like headers must be skipped, not read as such.
            stream.insert(stream.end(), length, static_cast<unsigned char>(0xFF));
        }
        EXPECT_TRUE(feed_in_pieces(watch, stream, step)) << step;
        EXPECT_FALSE(feed_in_pieces(watch, frame_header(70001), step)) << step;
    }
    FrameWatch big(16u * 1024 * 1024);
    EXPECT_FALSE(feed_in_pieces(big, frame_header(1ull << 40), 2));
}

TEST(WsOutbox, ABacklogBeyondTheBoundClosesTheQueue)
{
    auto outbox = std::make_shared<WsOutbox>(core_runtime().get_executor(), 1000);
    // One text always fits an empty queue, however large.
    EXPECT_TRUE(outbox->put(std::string(5000, 'a')));
    EXPECT_EQ(run_sync(outbox->next()), std::string(5000, 'a'));
    EXPECT_TRUE(outbox->put("first"));
    EXPECT_TRUE(outbox->put("second"));
    EXPECT_FALSE(outbox->put(std::string(900, 'b')));
    EXPECT_TRUE(outbox->overflowed());
    EXPECT_FALSE(outbox->put("later"));
    EXPECT_EQ(run_sync(outbox->next()), std::nullopt);
}

TEST(WsOutbox, TheWriterWakesForTextsFromOtherThreadsInOrder)
{
    using namespace std::chrono_literals;
    auto outbox = std::make_shared<WsOutbox>(core_runtime().get_executor(), 1 << 20);
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto writer = asio::co_spawn(core_runtime(),
        [](std::shared_ptr<WsOutbox> box, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> texts;
            while (auto text = co_await box->next()) {
                texts.push_back(*text);
                ++*count;
            }
            co_return texts;
        }(outbox, seen),
        asio::use_future);
    // Each text is put only once the writer has taken the one before, so the writer
    // is asleep (or about to be) every time and must be woken by the put itself.
    bool kept_up = true;
    std::thread producer([&] {
        for (int i = 0; i < 50 && kept_up; ++i) {
            outbox->put(std::to_string(i));
            auto until = std::chrono::steady_clock::now() + 2s;
            while (seen->load() < i + 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            kept_up = seen->load() == i + 1;
        }
        outbox->close();
    });
    producer.join();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    auto drained = writer.get();
    EXPECT_TRUE(kept_up) << "the writer slept through a put";
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(drained, expected);
}
