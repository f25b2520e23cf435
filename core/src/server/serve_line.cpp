#include "server/serve_line.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, LineRef line)
{
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [read_error, read] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (read_error)
            co_return;
        http::response<http::string_body> response(http::status::not_found, request.version());
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [write_error, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        if (write_error || !response.keep_alive())
            co_return;
    }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, LineRef line)
{
    for (;;) {
        auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted)
            co_return;
        if (error)
            continue;
        asio::co_spawn(listener.get_executor(), serve_connection(std::move(socket), line), asio::detached);
    }
}

} // namespace

asio::awaitable<void> serve_line(asio::ip::tcp::acceptor listener, LineRef line, ReplyReceiver<Signal> stop)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_loop(listener, line) || stop.wait());
}
