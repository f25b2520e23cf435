#pragma once
// The accept loop of the program's TCP servers. Every connection is closed on
// exec and runs on a strand of its own: a stream's time limit closes the socket
// from its own handler, which must never run beside the connection's other
// steps. A connection that `take_place` gives no place under the server's caps
// is closed at once.
#include "base/runtime.hpp"
#include "platform/closed_on_exec.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <string>

// `serve(socket, peer, place)` makes the connection's task, which holds `place`
// until it ends. Runs until the acceptor is closed.
template<class TakePlace, class Serve>
asio::awaitable<void> accept_capped(asio::ip::tcp::acceptor& acceptor, TakePlace take_place, Serve serve, std::string task_name)
{
    for (;;) {
        auto [error, socket] = co_await accept_closed_on_exec(acceptor, asio::make_strand(app_runtime()));
        if (error) {
            if (error == asio::error::operation_aborted || !acceptor.is_open())
                co_return;
            // Out of descriptors, say: give the system a moment instead of spinning.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error);
        std::shared_ptr<void> place = peer_error ? nullptr : take_place(peer.address());
        if (!place) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        spawn_task(executor, serve(std::move(socket), peer.address(), std::move(place)), task_name);
    }
}
