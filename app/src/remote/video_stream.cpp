#include "remote/video_stream.hpp"

#include "windows/game_windows.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>

namespace http = beast::http;

asio::awaitable<bool> serve_remote_video(beast::tcp_stream& stream, unsigned version, std::uint32_t line, std::uint32_t)
{
    http::response<http::empty_body> answer { http::status::not_found, version };
    answer.content_length(0);
    co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
    (void)line;
    co_return true;
}
