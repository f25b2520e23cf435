/*
 * Moves a range of an open file either straight into a socket or into a string. Both functions
 * pass explicit offsets, so the descriptor's own file position is neither used nor moved. Both
 * loop over partial transfers, retry after EINTR and report a file that ends early as a failure.
 */
#include "server/file_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include <sys/sendfile.h>
#include <unistd.h>

asio::awaitable<bool> send_file_range(asio::ip::tcp::socket& socket, int descriptor, std::uint64_t offset, std::uint64_t length,
    const std::function<void(std::uint64_t)>& progress)
{
    boost::system::error_code error;
    // Without this, sendfile could block the thread on a full socket instead of returning EAGAIN,
    // which the wait below relies on.
    socket.native_non_blocking(true, error);
    if (error)
        co_return false;
    // sendfile advances position itself, so the loop only has to lower length.
    auto position = static_cast<off_t>(offset);
    while (length > 0) {
        // sendfile moves at most about 2 GiB per call.
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        auto sent = ::sendfile(socket.native_handle(), descriptor, &position, wanted);
        if (sent > 0) {
            length -= static_cast<std::uint64_t>(sent);
            progress(static_cast<std::uint64_t>(sent));
            continue;
        }
        if (sent == 0)
            co_return false; // the file shrank under us
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return false;
        auto [wait_error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_error)
            co_return false;
    }
    co_return true;
}

std::optional<std::string> read_file_range(int descriptor, std::uint64_t offset, std::uint64_t length)
{
    std::string bytes;
    // The lambda's return value becomes the string's size, so a short read shows up in the length
    // check afterwards.
    bytes.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            auto got = ::pread(descriptor, data + done, size - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    });
    if (bytes.size() != length)
        return std::nullopt;
    return bytes;
}
