#pragma once
// The one HTTP client of the TikTok LIVE client: libcurl on the blocking pool,
// cancellable, TLS verified against the configured roots, bounded bodies,
// redirects followed by hand so that every hop passes the address rules.
#include "base/task.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The browser the TikTok requests present themselves as.
inline constexpr std::string_view browser_user_agent
    = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TiktokRequest {
    std::string url;
    HeaderList headers; // a User-Agent here replaces the browser's
    std::chrono::milliseconds time_limit { 20'000 }; // the whole request, redirects included
    std::size_t body_limit = 16u * 1024 * 1024;
    std::string ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
    // The request carries a secret: redirects may only stay on the same scheme, host and port.
    bool same_origin_redirects = false;
    // Texts (and their URL-encoded forms) that must never appear in an error text.
    std::vector<std::string> secrets;
    // Sent with POST when set; the answer to a POST is final, a redirect included.
    std::optional<std::string> post_body;
    // Names this client in the error of a client that could not be built.
    std::string client_label = "http tiktok";
    std::chrono::seconds idle_limit { 60 }; // how long an unused connection is kept for reuse
};

struct TiktokResponse {
    long status = 0;
    HeaderList headers; // of the final answer, in the order received, values trimmed
    std::string body;   // inflated
    // The answer's head arrived but its body could not be read (cut off, too large, timed out).
    std::optional<std::string> body_error;

    // The first value of a header, by name in any case.
    std::optional<std::string> header(std::string_view name) const;
};

class TiktokWebClient {
public:
    TiktokWebClient();
    ~TiktokWebClient();
    TiktokWebClient(const TiktokWebClient&) = delete;
    TiktokWebClient& operator=(const TiktokWebClient&) = delete;

    // GET. A failure before an answer arrived is an error text without the address.
    asio::awaitable<std::expected<TiktokResponse, std::string>> get(TiktokRequest request, std::stop_token stop = {});
    // POST of `body`, otherwise as get().
    asio::awaitable<std::expected<TiktokResponse, std::string>> post(TiktokRequest request, std::string body, std::stop_token stop = {});

private:
    std::expected<TiktokResponse, std::string> perform(const TiktokRequest& request, const std::stop_token& stop);
    void* take_handle();
    void give_back(void* handle);

    std::mutex idle_lock_;
    std::vector<void*> idle_; // easy handles keep their connections for reuse
    bool ready_ = false;
};

// Created on first use, shared by every line, kept until exit.
TiktokWebClient& tiktok_web_client();

struct TiktokAddress {
    std::string scheme; // lower case
    std::string host;   // without IPv6 brackets
    std::string port;   // the scheme's default when the address gives none
    bool explicit_port = false;
    std::string path;   // "/" at least
    std::string query;  // without "?"
};

// Parses http(s) and ws(s) addresses; an address without a host is refused.
std::expected<TiktokAddress, std::string> split_url(std::string_view url);

// Outside requests must use TLS; plain http:// and ws:// are for loopback test addresses only.
std::expected<void, std::string> check_outside_address(std::string_view url);
bool is_loopback_host(std::string_view host);

// application/x-www-form-urlencoded by the URL Standard: blank as "+", only
// letters, digits and "*-._" left as they are, the rest %XX in upper case.
std::string form_encode(std::string_view text);
std::string form_query(const HeaderList& pairs);

// Every secret (and its form-encoded form) in `text` replaced by "***".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// A header value as HTTP allows it: visible ASCII and tab only.
bool is_visible_header_value(std::string_view value);
