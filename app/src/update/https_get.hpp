#pragma once
// GET requests to the update server: https only, the certificate always
// verified, redirects followed only to https on the same host, a time limit and
// a cap on the body. Blocking; callers run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

struct HttpsHead {
    long status = 0;
    // The announced body length, 0 when none.
    std::uint64_t length = 0;
};

struct HttpsRequest {
    std::string url;
    std::chrono::milliseconds limit { 10'000 };
    // More body than this ends the transfer with `too_large_text`.
    std::uint64_t max_body = 0;
    std::string too_large_text;
    // Called once per final response, before its body; an error ends the transfer with it.
    std::function<std::expected<void, std::string>(const HttpsHead&)> on_head;
    // Each body chunk; without it the body is kept in the response.
    std::function<std::expected<void, std::string>(std::string_view)> on_chunk;
};

struct HttpsResponse {
    HttpsHead head;
    std::string body;
    // The connection closed before the announced length had arrived.
    bool cut_short = false;
};

// The client's own error text on failure (connection, certificate, time limit,
// a refused redirect), or the text a callback gave.
std::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request);

// Scheme and host of an absolute URL, both lower-cased; nothing when it does not parse.
struct UrlOrigin {
    std::string scheme;
    std::string host;
};
std::expected<UrlOrigin, std::string> url_origin(const std::string& url);
