#include "remote/video_stream.hpp"

#include "base/environment.hpp"
#include "preview/capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>

namespace http = beast::http;

namespace {

using namespace std::chrono_literals;

// Each frame as one part, the moment it is made; false once the viewer is gone.
asio::awaitable<bool> send_frames(beast::tcp_stream& stream, FrameSubscription& frames)
{
    for (;;) {
        auto read = co_await frames.next();
        // A lagging viewer goes on with the oldest frame still kept, and nothing is said of the gap.
        if (read.kind == FrameRead::Kind::lagged)
            continue;
        if (read.kind == FrameRead::Kind::ended || !read.frame)
            co_return true;
        std::string part = fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", read.frame->size());
        std::array<asio::const_buffer, 3> pieces { asio::buffer(part), asio::buffer(*read.frame), asio::buffer("\r\n", 2) };
        stream.expires_after(environment::remote_write_limit());
        auto [error, written] = co_await asio::async_write(stream, http::make_chunk(pieces), asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return false;
    }
}

}

asio::awaitable<bool> serve_remote_video(beast::tcp_stream& stream, unsigned version, std::uint32_t line, std::uint32_t width)
{
    auto target = game_window_capture_target(line);
    if (!target) {
        http::response<http::empty_body> answer { http::status::not_found, version };
        answer.content_length(0);
        stream.expires_after(environment::remote_write_limit());
        auto [error, written] = co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
        co_return !error;
    }
    // Never the graphics-card path here: the remote picture has a fixed width of its own.
    auto frames = start_capture_session(*target, CaptureMode::box_filter, width);
    http::response<http::empty_body> answer { http::status::ok, version };
    answer.set(http::field::content_type, "multipart/x-mixed-replace; boundary=frame");
    answer.set(http::field::cache_control, "no-store");
    answer.chunked(true);
    http::response_serializer<http::empty_body> head { answer };
    stream.expires_after(environment::remote_write_limit());
    auto [head_error, head_written] = co_await http::async_write_header(stream, head, asio::as_tuple(asio::use_awaitable));
    if (head_error || !co_await send_frames(stream, frames))
        co_return false;
    // The capture has ended: the body ends with it, and so does the connection.
    stream.expires_after(environment::remote_write_limit());
    co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    co_return false;
}
