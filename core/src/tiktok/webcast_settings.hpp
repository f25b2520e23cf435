#pragma once
// Where the TikTok LIVE client connects and how long it waits. Tests point the
// addresses at local fakes and shorten the waits; the defaults are for real use.
#include <chrono>
#include <cstddef>
#include <string>

struct WebcastSettings {
    std::string site = "https://www.tiktok.com";               // TikTok's web site, no trailing "/"
    std::string sign_server = "https://tiktok.eulerstream.com"; // the sign service's base address
    std::string ca_bundle = "/etc/ssl/certs/ca-certificates.crt"; // roots every TLS peer is checked against
    std::chrono::milliseconds request_limit { 20'000 };   // one HTTP request, until its body is read
    std::chrono::milliseconds connect_limit { 20'000 };   // DNS, TCP, TLS and the WebSocket handshake
    std::chrono::milliseconds heartbeat_interval { 10'000 };
    std::size_t body_limit = 16u * 1024 * 1024;           // an HTTP answer body, after inflating
};

// The defaults, with FW_TIKTOK_SITE, FW_TIKTOK_SIGN_SERVER, FW_TIKTOK_HEARTBEAT_MS and
// FW_TIKTOK_CONNECT_MS laid over them when set (the end-to-end tests use them).
WebcastSettings webcast_settings_from_environment();
