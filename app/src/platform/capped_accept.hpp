#pragma once
// The accept loop of the program's TCP servers. Every connection is closed on
// exec and runs on a strand of its own: a stream's time limit closes the socket
// from its own handler, which must never run beside the connection's other
// steps. A connection that `take_place` gives no place under the server's caps
// is closed at once.
#include "base/app_log.hpp"
#include "base/runtime.hpp"
#include "platform/closed_on_exec.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// A failed accept means nobody gets in (out of descriptors, say), so it is always
// logged; but it repeats every pause while the cause lasts, so one line per window
// tells it, and the next line how many were left out meanwhile.
class AcceptFailureLog {
public:
    static constexpr std::chrono::seconds window { 10 };

    void note(const asio::ip::tcp::acceptor& acceptor, const boost::system::error_code& error)
    {
        auto now = std::chrono::steady_clock::now();
        if (logged_ && now - last_ < window) {
            ++left_out_;
            return;
        }
        boost::system::error_code unknown;
        auto port = acceptor.local_endpoint(unknown).port();
        std::string repeats = left_out_ > 0 ? fmt::format(" (thêm {} lần chưa ghi)", left_out_) : std::string();
        append_app_log(fmt::format("[Máy chủ] Cổng {}: không nhận được kết nối mới{}: {}", port, repeats, error.message()));
        logged_ = true;
        last_ = now;
        left_out_ = 0;
    }

private:
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t left_out_ = 0;
};

// `serve(socket, peer, place)` makes the connection's task, which holds `place`
// until it ends. Runs until the acceptor is closed.
template<class TakePlace, class Serve>
asio::awaitable<void> accept_capped(asio::ip::tcp::acceptor& acceptor, TakePlace take_place, Serve serve, std::string task_name)
{
    AcceptFailureLog failures;
    for (;;) {
        auto [error, socket] = co_await accept_closed_on_exec(acceptor, asio::make_strand(app_runtime()));
        if (error) {
            if (error == asio::error::operation_aborted || !acceptor.is_open())
                co_return;
            failures.note(acceptor, error);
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
