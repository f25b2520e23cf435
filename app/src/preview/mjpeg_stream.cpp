#include "preview/mjpeg_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string_view>

namespace {

constexpr std::string_view part_opening = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
constexpr std::string_view part_ending = "\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n";
constexpr std::string_view closing_after_part = "\r\n--frame--\r\n";
constexpr std::string_view closing_alone = "--frame--\r\n";

// The framing, part after part.
class MjpegParts {
public:
    // The opening boundary and head go before the first picture only: every picture
    // after it was announced by the part before.
    MjpegPieces part(const std::vector<unsigned char>& jpeg)
    {
        std::string_view before = opened_ ? std::string_view {} : part_opening;
        opened_ = true;
        return { asio::buffer(before.data(), before.size()), asio::buffer(jpeg), asio::buffer(part_ending.data(), part_ending.size()) };
    }

    // The closing boundary: it ends the part already announced (empty) or stands alone.
    asio::const_buffer closing() const
    {
        std::string_view text = opened_ ? closing_after_part : closing_alone;
        return asio::buffer(text.data(), text.size());
    }

private:
    bool opened_ = false;
};

// Until the client closes its side (or the connection breaks). A client of this
// answer has nothing more to say, so what it sends is read and dropped.
asio::awaitable<void> until_client_leaves(asio::ip::tcp::socket& socket)
{
    std::array<char, 512> dropped;
    for (;;) {
        auto [error, count] = co_await socket.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
    }
}

asio::awaitable<MjpegEnd> send_parts(FrameSubscription& frames, const MjpegWrite& write)
{
    MjpegParts parts;
    for (;;) {
        FrameRead read = co_await frames.next();
        // A lagging reader goes on with the oldest frame still kept, and nothing is said of the gap.
        if (read.kind == FrameRead::Kind::lagged)
            continue;
        // Only when the client's end was seen first; the answer is over either way.
        if (read.kind == FrameRead::Kind::stopped)
            co_return MjpegEnd::client_left;
        if (read.kind == FrameRead::Kind::ended || !read.frame) {
            // WebKit's image loader takes an answer that just stops badly: the body ends properly.
            bool closed = co_await write({ parts.closing(), asio::const_buffer {}, asio::const_buffer {} });
            co_return closed ? MjpegEnd::capture_ended : MjpegEnd::write_failed;
        }
        if (!co_await write(parts.part(*read.frame)))
            co_return MjpegEnd::write_failed;
    }
}

}

asio::awaitable<MjpegEnd> stream_mjpeg(asio::ip::tcp::socket& socket, FrameSubscription& frames, MjpegWrite write)
{
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first cancels the other: the client's end stops the wait for a frame.
    auto ended = co_await (until_client_leaves(socket) || send_parts(frames, write));
    co_return ended.index() == 0 ? MjpegEnd::client_left : std::get<1>(ended);
}
