#pragma once
// Sending a file's bytes on a connection: straight from the page cache with
// sendfile(2), waiting for the socket on the I/O thread instead of hopping to the
// blocking pool for every chunk.
#include "base/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Up to this size a file answer is read whole and goes out with its header in one
// write, so that a small answer is never two segments waiting on an acknowledgement.
inline constexpr std::uint64_t small_file_limit = 64 * 1024;

// False when the connection failed, or when the file ended before `length` bytes
// (the length already announced cannot be kept then). `progress` hears of every step,
// with the bytes it sent.
asio::awaitable<bool> send_file_range(asio::ip::tcp::socket& socket, int descriptor, std::uint64_t offset, std::uint64_t length,
    const std::function<void(std::uint64_t)>& progress);

// Reads `length` bytes at `offset` whole; nothing when the file is shorter.
std::optional<std::string> read_file_range(int descriptor, std::uint64_t offset, std::uint64_t length);
