/*
 * Decides whether an HTTP request may go on, and supplies the headers that go with that decision.
 * Requests from this machine must name a loopback address of this port; requests from elsewhere
 * are kept off the local-only paths and must bring the view key. A verdict without a refusal lets
 * the request through. When it also has set_view_cookie, the key came by link only, and
 * add_view_cookie can make later requests carry it.
 */
#include "server/access_guard.hpp"

#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "server/peer_limits.hpp"
#include "server/web_assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace {

// A proxy or tunnel on this machine connects from loopback as well, so the peer address alone
// can't tell its visitors from local users. One of these headers is enough to count as remote,
// whatever its value.
constexpr std::array<std::string_view, 3> forwarding_headers = { "cf-connecting-ip", "x-forwarded-for", "x-real-ip" };
constexpr std::array<std::string_view, 5> local_only_paths = { "/rpc", "/api/music/upload", "/admin", "/launcher", "/api/debug" };

bool visible_ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (!(c == '\t' || (c >= 32 && c <= 126)))
            return false;
    return true;
}

bool query_carries_key(std::string_view query, std::string_view key)
{
    // Each "k" pair is tried, so a wrong one does not hide a right one after it.
    for (auto const& [name, value] : parse_form_pairs(query))
        if (name == "k" && value == key)
            return true;
    return false;
}

bool cookie_carries_key(const http::fields& headers, std::string_view key)
{
    // Compared with a whole trimmed cookie piece, so the name and the key must match exactly, case
    // included.
    auto wanted = fmt::format("fwk={}", key);
    // A request may carry more than one Cookie header, and all of them are searched.
    auto [begin, end] = headers.equal_range(http::field::cookie);
    for (auto it = begin; it != end; ++it) {
        std::string_view value = it->value();
        if (!visible_ascii(value))
            continue;
        while (true) {
            auto semicolon = value.find(';');
            // Without a semicolon substr takes the rest of the text, so the last piece is compared
            // too. "a=1; fwk=abc" is tried as "a=1" and then as "fwk=abc".
            if (trim_ascii_space(value.substr(0, semicolon)) == wanted)
                return true;
            if (semicolon == std::string_view::npos)
                break;
            value.remove_prefix(semicolon + 1);
        }
    }
    return false;
}

std::string_view strip_repeated(std::string_view text, std::string_view prefix)
{
    while (text.starts_with(prefix))
        text.remove_prefix(prefix.size());
    return text;
}

} // namespace

bool is_remote_request(const asio::ip::address& peer, const http::fields& headers)
{
    // The headers can turn a loopback request into a remote one, but never a remote one into a
    // local one.
    if (!is_loopback_peer(peer))
        return true;
    for (auto name : forwarding_headers)
        if (headers.find(name) != headers.end())
            return true;
    return false;
}

GuardVerdict access_guard_for(std::uint16_t port, std::string_view key, std::string_view alias_host, const HttpRequest& request)
{
    GuardVerdict verdict;
    auto const& headers = request.head.base();
    if (!is_remote_request(request.peer.address(), headers)) {
        const std::array<std::string, 4> forms = {
            fmt::format("127.0.0.1:{}", port),
            fmt::format("localhost:{}", port),
            fmt::format("{}:{}", alias_host, port),
            fmt::format("[::1]:{}", port),
        };
        auto allowed = [&](std::string_view text) { return std::find(forms.begin(), forms.end(), text) != forms.end(); };
        auto host = first_header(headers, http::field::host);
        // A missing or unreadable Host is compared as empty text, which equals no form because
        // each contains a colon and the port.
        if (!allowed(host && visible_ascii(*host) ? *host : std::string_view {})) {
            verdict.refusal = empty_answer(http::status::forbidden);
            return verdict;
        }
        auto origin = first_header(headers, http::field::origin);
        if (origin && visible_ascii(*origin)) {
            auto rest = strip_repeated(strip_repeated(*origin, "http://"), "https://");
            if (!allowed(rest)) {
                verdict.refusal = empty_answer(http::status::forbidden);
                return verdict;
            }
        }
        return verdict;
    }
    // Comes before the key check, so even a visitor with the right key gets no answer from these
    // paths.
    if (std::find(local_only_paths.begin(), local_only_paths.end(), request.path) != local_only_paths.end()) {
        verdict.refusal = text_answer(http::status::forbidden, std::string(remote_view_only_text));
        return verdict;
    }
    bool by_query = query_carries_key(request.query, key);
    bool by_cookie = cookie_carries_key(headers, key);
    if (!by_query && !by_cookie) {
        auto page = page_answer(embedded_web("stale-link.html").value_or(""));
        page.status = http::status::forbidden;
        // The stale-link page is a refusal, not one of our pages: no caching rule of its own.
        page.headers.erase(http::field::cache_control);
        verdict.refusal = std::move(page);
        return verdict;
    }
    // No new cookie when the browser already sent a matching one.
    verdict.set_view_cookie = by_query && !by_cookie;
    return verdict;
}

GuardVerdict access_guard(const Line& line, const HttpRequest& request)
{
    // The key is read (made, the first time) only once a request from elsewhere needs it.
    bool remote = is_remote_request(request.peer.address(), request.head.base());
    // For a local request access_guard_for returns before it looks at the key, so none has to be
    // supplied.
    return access_guard_for(line.port, remote ? std::string_view(view_key()) : std::string_view(), loopback_alias_host(), request);
}

void add_view_cookie(HttpAnswer& answer, std::string_view key)
{
    // Inserted, not set, so other Set-Cookie headers of the answer survive. It lasts 31536000
    // seconds, which is 365 days; HttpOnly hides it from page scripts, and Lax still sends it when
    // a link from another site is followed.
    answer.headers.insert(http::field::set_cookie, fmt::format("fwk={}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax", key));
}

HttpAnswer secure_page_answer(std::uint16_t port, std::string_view page)
{
    auto answer = page_answer(page);
    // The WebSocket addresses are spelled out with the port because not every browser lets 'self'
    // cover the ws scheme. Inline scripts and styles are allowed, plugins and framing are not.
    answer.headers.set("content-security-policy",
        fmt::format("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                    "img-src 'self' data: blob: http: https:; media-src 'self' data: blob:; "
                    "connect-src 'self' ws://127.0.0.1:{} ws://localhost:{}; object-src 'none'; base-uri 'none'; "
                    "form-action 'self'; frame-ancestors 'none'",
            port, port));
    // Says the same as frame-ancestors 'none', for browsers that don't know that directive.
    answer.headers.set("x-frame-options", "DENY");
    answer.headers.set("x-content-type-options", "nosniff");
    answer.headers.set("referrer-policy", "no-referrer");
    return answer;
}

