#pragma once
// One GET to an outside server, run on the blocking pool: redirects followed on
// the same scheme, the proxy variables of the environment honoured, a time
// limit on the whole exchange and a cap on the body.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

struct WebReply {
    long status = 0;
    std::string body;
    // The client's error text; empty when a reply arrived whole.
    std::string error;
};

boost::asio::awaitable<WebReply> web_get(std::string url, std::vector<std::string> headers, std::chrono::milliseconds limit,
                                         std::size_t body_cap);
