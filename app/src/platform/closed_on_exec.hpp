#pragma once
// Listening and accepted sockets that the program's children never inherit.
// Asio opens and accepts without close-on-exec, and WebKit starts its helper
// processes without closing what they do not need, so a listener made the
// usual way stays open in WebKitWebProcess and WebKitNetworkProcess for as long
// as they live. Setting the flag after the fact leaves a moment in which another
// thread may start a child; these make the descriptor with the flag instead.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <tuple>

#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;

// Opens `acceptor` for `protocol`, the way `acceptor.open` would.
template<class Protocol, class Executor>
boost::system::error_code open_closed_on_exec(asio::basic_socket_acceptor<Protocol, Executor>& acceptor, const Protocol& protocol)
{
    boost::system::error_code error;
    int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0)
        return { errno, boost::system::system_category() };
    acceptor.assign(protocol, fd, error);
    if (error)
        ::close(fd);
    return error;
}

// The next connection of `acceptor`, as a socket on `executor`.
template<class Protocol, class Executor>
asio::awaitable<std::tuple<boost::system::error_code, asio::basic_stream_socket<Protocol>>>
accept_closed_on_exec(asio::basic_socket_acceptor<Protocol, Executor>& acceptor, asio::any_io_executor executor)
{
    asio::basic_stream_socket<Protocol> socket(executor);
    // The wait below stands in for a blocking accept.
    if (!acceptor.non_blocking()) {
        boost::system::error_code error;
        acceptor.non_blocking(true, error);
        if (error)
            co_return std::tuple { error, std::move(socket) };
    }
    for (;;) {
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            boost::system::error_code error;
            socket.assign(acceptor.local_endpoint(error).protocol(), fd, error);
            if (error)
                ::close(fd);
            co_return std::tuple { error, std::move(socket) };
        }
        // A peer that gave up before it was taken is no fault of the listener.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            co_return std::tuple { boost::system::error_code(errno, boost::system::system_category()), std::move(socket) };
        auto [error] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return std::tuple { error, std::move(socket) };
    }
}
