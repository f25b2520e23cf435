#include "remote/video_stream.hpp"

#include "base/environment.hpp"
#include "preview/capture.hpp"
#include "preview/mjpeg_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>

namespace http = beast::http;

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
    if (head_error)
        co_return false;
    // Each part as one chunk, the moment its frame is made.
    auto write = [&stream](MjpegPieces pieces) -> asio::awaitable<bool> {
        stream.expires_after(environment::remote_write_limit());
        auto [error, written] = co_await asio::async_write(stream, http::make_chunk(pieces), asio::as_tuple(asio::use_awaitable));
        co_return !error;
    };
    auto ended = co_await stream_mjpeg(stream.socket(), frames, write);
    if (ended == MjpegEnd::capture_ended) {
        // The capture has ended: the body ends with it, and so does the connection. That last
        // chunk is a courtesy to the client; the connection closes whether it went out or not.
        stream.expires_after(environment::remote_write_limit());
        co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    }
    co_return false;
}
