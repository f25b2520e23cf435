#pragma once
// The one HTTP client for calls to this machine: no proxy of any kind, idle
// connections kept 90 s, no user-agent, a time limit per request. Transfers run
// on the client's own thread, so slow calls hold no worker of the runtime.
#include "base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <string>

struct LocalRequest {
    std::string url;
    // Empty for GET; otherwise POSTed as application/json.
    std::string json_body;
    bool post = false;
    std::chrono::milliseconds limit { 0 };
    // Bodies past this size end the exchange as unreadable; 0 keeps nothing.
    std::size_t keep_body = 0;
};

enum class LocalFailure {
    none,
    // The time limit ran out before a response arrived.
    timed_out,
    // Nothing accepted the connection.
    not_connected,
    // A response arrived, but its body could not be read whole.
    body,
    // Any other transport failure; `error` tells it.
    other,
};

struct LocalResponse {
    LocalFailure failure = LocalFailure::none;
    long status = 0;
    std::string body;
    // The Content-Type header as sent, empty when there was none.
    std::string content_type;
    std::string error;
};

asio::awaitable<LocalResponse> local_http(LocalRequest request);
