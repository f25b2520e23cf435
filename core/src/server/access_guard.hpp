#pragma once
// The layer in front of every route of a line: other machines may only view,
// with the view key; on this machine the host and origin must name the line.
#include "base/paths.hpp"
#include "lines/line.hpp"
#include "server/http_types.hpp"

#include <optional>
#include <string>
#include <string_view>

// A peer that is not loopback, or any request that came through a proxy header.
bool is_remote_request(const asio::ip::address& peer, const http::fields& headers);

struct GuardVerdict {
    std::optional<HttpAnswer> refusal; // the guard answers by itself
    bool set_view_cookie = false;      // the route's answer gets the fwk cookie
};

GuardVerdict access_guard(const Line& line, const HttpRequest& request);
// The same decision for a given port, view key and alias host (what tests drive).
GuardVerdict access_guard_for(std::uint16_t port, std::string_view key, std::string_view alias_host, const HttpRequest& request);

// Adds the fwk cookie that lets the visitor come back without the key in the address.
void add_view_cookie(HttpAnswer& answer, std::string_view key);

// The answer of /launcher and /admin: the page with the security headers.
HttpAnswer secure_page_answer(std::uint16_t port, std::string_view page);

inline constexpr std::string_view remote_view_only_text = "Truy cập từ máy khác chỉ để xem.";

