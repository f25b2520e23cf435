/*
 * Decides from the peer address, headers and query whether a request may be served. remote_guard
 * first checks the origin of a sound request, then lets a direct loopback request through without
 * asking for the key, and otherwise looks for the key in the query and the cookies. view_cookie
 * and cookie_carries_key must keep the same cookie name and the same unencoded key, or a viewer's
 * cookie stops matching.
 */
#include "remote/remote_guard.hpp"

#include "base/environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace http = boost::beast::http;

namespace {

constexpr std::array<std::string_view, 3> forwarding_headers = { "cf-connecting-ip", "x-forwarded-for", "x-real-ip" };

bool visible_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A % without two hex digits after it stays as it is: "a+b%41%4" becomes "a bA%4".
std::string form_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string_view> first_header(const http::fields& headers, http::field name)
{
    auto found = headers.find(name);
    if (found == headers.end())
        return std::nullopt;
    return std::string_view(found->value());
}

bool cookie_carries_key(const http::fields& headers, std::string_view key)
{
    auto wanted = fmt::format("fwk={}", key);
    // A request may hold several Cookie headers, so each is searched; one with bytes outside
    // printable ASCII is passed over without ending the search.
    auto [begin, end] = headers.equal_range(http::field::cookie);
    for (auto it = begin; it != end; ++it) {
        std::string_view value = it->value();
        if (!visible_ascii(value))
            continue;
        // "a=1; fwk=K" is tried as "a=1" and then as " fwk=K", which matches once trimmed.
        for (;;) {
            auto semicolon = value.find(';');
            if (trim(value.substr(0, semicolon)) == wanted)
                return true;
            if (semicolon == std::string_view::npos)
                break;
            value.remove_prefix(semicolon + 1);
        }
    }
    return false;
}

const std::string& alias_host()
{
    static const std::string host = environment::loopback_alias_host();
    return host;
}

bool names_this_machine(std::string_view host, std::uint16_t port)
{
    // The comparison is exact, so the port must be present and the case must match: "localhost" or
    // "LOCALHOST:3090" is not found here.
    const std::array<std::string, 4> forms = {
        fmt::format("127.0.0.1:{}", port),
        fmt::format("localhost:{}", port),
        fmt::format("[::1]:{}", port),
        fmt::format("{}:{}", alias_host(), port),
    };
    return std::find(forms.begin(), forms.end(), host) != forms.end();
}

bool loopback(const boost::asio::ip::address& peer)
{
    if (peer.is_v4())
        return peer.to_v4().is_loopback();
    auto v6 = peer.to_v6();
    // An IPv4 peer can show up as a mapped IPv6 address, which has to be unwrapped before the
    // loopback test.
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

} // namespace

// "k=a&k=b" gives "b"; a bare "k" gives an empty string, which differs from the nullopt of an
// absent member.
std::optional<std::string> query_member(std::string_view query, std::string_view name)
{
    std::optional<std::string> value;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto equals = pair.find('=');
        if (form_decode(pair.substr(0, equals)) != name)
            continue;
        // The last of repeated members counts, as a decoded map would keep it.
        value = equals == std::string_view::npos ? std::string {} : form_decode(pair.substr(equals + 1));
    }
    return value;
}

std::string view_cookie(std::string_view key)
{
    // Path=/ makes the browser send the key with the page, picture and sound requests alike; the
    // age is 365 days in seconds.
    return fmt::format("fwk={}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax", key);
}

RemoteGuardVerdict remote_guard(const RemoteGuardRequest& request, const std::string& (*key)())
{
    RemoteGuardVerdict verdict;
    const auto& headers = *request.headers;
    auto host = first_header(headers, http::field::host);
    if (request.sound_socket) {
        // A page of another site may not open the sound of this one in its visitor's browser.
        auto origin = first_header(headers, http::field::origin);
        // A request without an Origin passes on to the key check, while one with an Origin but no
        // Host has nothing to match and is refused.
        if (origin && (!host || *origin != fmt::format("http://{}", *host))) {
            verdict.refused = true;
            return verdict;
        }
    }
    // A proxy on this machine also connects from loopback, so a forwarding header takes away the
    // exemption from the key.
    bool forwarded = std::any_of(forwarding_headers.begin(), forwarding_headers.end(),
                                 [&](std::string_view name) { return headers.find(name) != headers.end(); });
    if (loopback(request.peer) && !forwarded && host && visible_ascii(*host) && names_this_machine(*host, request.port))
        return verdict;
    const std::string& wanted = key();
    auto given = query_member(request.query, "k");
    bool by_query = given && *given == wanted;
    bool by_cookie = cookie_carries_key(headers, wanted);
    verdict.refused = !by_query && !by_cookie;
    // The cookie is set only when the address brought the key and the cookie did not, so later
    // requests do not set it again.
    verdict.set_view_cookie = by_query && !by_cookie;
    return verdict;
}
