/*
 * Pins down which requests a line's web server lets in. Most tests build a request from a peer
 * address, a target and headers, pass it to the guard and look at the verdict, where an empty
 * refusal means the request may go on. Peers on this machine are judged by their Host and Origin,
 * remote ones by a view key in the query or a cookie. The last tests fix the refusal page and the
 * headers sent with protected pages.
 */
#include "server/access_guard.hpp"
#include "server/web_assets.hpp"

#include <gtest/gtest.h>

namespace {

// Starts with `0`, which the percent-encoded case below relies on: `%30` plus the remaining
// characters decodes to this same key.
constexpr std::string_view key = "00112233445566778899aabb";

// Splits the target at its first question mark, which ends up in neither `path` nor `query`.
// Headers are inserted rather than set, so a name given twice, such as two Cookie headers, reaches
// the guard as two fields.
HttpRequest request_from(std::string_view peer, std::string_view target, std::vector<std::pair<std::string, std::string>> headers)
{
    HttpRequest request;
    request.head.method(http::verb::get);
    request.head.target(target);
    for (auto const& [name, value] : headers)
        request.head.insert(name, value);
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    request.query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
    request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 50000);
    return request;
}

// Port 3001, the key and the one alias are fixed here, so a case varies just the peer, target and
// headers.
GuardVerdict judge(std::string_view peer, std::string_view target, std::vector<std::pair<std::string, std::string>> headers)
{
    return access_guard_for(3001, key, "alias.localtest.me", request_from(peer, target, std::move(headers)));
}

} // namespace

TEST(AccessGuard, PeersOfThisMachineAndOthers)
{
    struct Case {
        const char* peer;
        bool remote;
    };
    for (auto [peer, remote] : { Case { "127.0.0.1", false }, Case { "127.200.3.4", false }, Case { "::1", false },
             Case { "::ffff:127.0.0.1", false }, Case { "::ffff:192.168.1.5", true }, Case { "192.168.1.5", true },
             Case { "10.0.0.1", true }, Case { "fe80::1", true }, Case { "::", true } }) {
        EXPECT_EQ(is_remote_request(asio::ip::make_address(peer), http::fields {}), remote) << peer;
    }
    // A forwarding header outweighs a loopback peer: the connection comes from a proxy here, but
    // the visitor may be elsewhere.
    http::fields proxied;
    proxied.insert("X-Real-IP", "1.2.3.4");
    EXPECT_TRUE(is_remote_request(asio::ip::make_address("127.0.0.1"), proxied));
}

// The host must carry the line's port exactly as written, so `03001` fails although it is the same
// number. A name under the same domain fails too unless it is the alias passed in.
TEST(AccessGuard, HostFormsOfTheLine)
{
    struct Case {
        const char* host;
        bool passes;
    };
    for (auto [host, passes] : { Case { "127.0.0.1:3001", true }, Case { "localhost:3001", true }, Case { "alias.localtest.me:3001", true },
             Case { "[::1]:3001", true }, Case { "localhost:03001", false },
             Case { "fernwick.localtest.me:3001", false }, Case { "", false } }) {
        EXPECT_EQ(!judge("127.0.0.1", "/", { { "Host", host } }).refusal, passes) << host;
    }
    // Bytes other than visible ASCII make the host unreadable, which is refused like a wrong one.
    EXPECT_TRUE(judge("::1", "/", { { "Host", "localhost:3001\x7f" } }).refusal);
    // An origin with such bytes counts as absent.
    EXPECT_FALSE(judge("::1", "/", { { "Host", "localhost:3001" }, { "Origin", "http://\xc3\xa9" } }).refusal);
    EXPECT_FALSE(judge("::1", "/", { { "Host", "localhost:3001" }, { "Origin", "http://http://https://localhost:3001" } }).refusal);
    EXPECT_TRUE(judge("::1", "/", { { "Host", "localhost:3001" }, { "Origin", "https://http://localhost:3001" } }).refusal);
}

// The query value is percent-decoded and then compared whole, so one added character fails, and
// the parameter name is case-sensitive. The cookie is set when the key came by query and the
// browser did not already send it, which is why the last row passes without setting it.
TEST(AccessGuard, ViewKeyInQueryOrCookie)
{
    auto with_key = std::string("fwk=") + std::string(key);
    struct Case {
        std::string target;
        std::string cookie;
        bool passes;
        bool sets_cookie;
    };
    std::vector<Case> cases = {
        { "/?k=" + std::string(key), "", true, true },
        { "/?k=%30" + std::string(key.substr(1)), "", true, true },
        { "/?k=" + std::string(key) + "+", "", false, false },
        { "/?K=" + std::string(key), "", false, false },
        { "/", "a=1; " + with_key + "; b=2", true, false },
        { "/", " " + with_key + " ", true, false },
        { "/", with_key + "0", false, false },
        { "/", "fwk=" + std::string(key) + ";fwk=x", true, false },
        { "/?k=" + std::string(key), with_key, true, false },
    };
    for (auto const& item : cases) {
        // Makes the loopback peer used below count as remote; otherwise the key would not be what
        // decides.
        std::vector<std::pair<std::string, std::string>> headers = { { "X-Forwarded-For", "1.1.1.1" } };
        // An empty cell means no Cookie header at all, not a header with an empty value.
        if (!item.cookie.empty())
            headers.emplace_back("Cookie", item.cookie);
        auto verdict = judge("127.0.0.1", item.target, headers);
        EXPECT_EQ(!verdict.refusal, item.passes) << item.target << " | " << item.cookie;
        EXPECT_EQ(verdict.set_view_cookie, item.sets_cookie) << item.target << " | " << item.cookie;
    }
    // A cookie header that is not visible ASCII is skipped; a later one still counts.
    auto verdict = judge("10.1.1.1", "/", { { "Cookie", "x=\xc3\xa9; " + with_key }, { "Cookie", with_key } });
    EXPECT_FALSE(verdict.refusal);
}

TEST(AccessGuard, StaleLinkPageIsTheFixedText)
{
    auto verdict = judge("10.1.1.1", "/game.html", {});
    ASSERT_TRUE(verdict.refusal);
    EXPECT_EQ(verdict.refusal->status, http::status::forbidden);
    // Size and ending are checked besides the embedded copy, because an edit to the page would
    // change both sides of that comparison alike. The size is in bytes, so accented letters and
    // curly quotes count more than once.
    EXPECT_EQ(verdict.refusal->body.size(), 329u);
    EXPECT_EQ(verdict.refusal->body, embedded_web("stale-link.html").value_or(""));
    EXPECT_TRUE(verdict.refusal->body.ends_with("lấy lại link “Điện thoại cùng Wi-Fi”.</small>"));
}

TEST(AccessGuard, SecurePagesCarryThePolicyForTheirPort)
{
    auto answer = secure_page_answer(3005, "<p>x</p>");
    EXPECT_EQ(answer.body, "<p>x</p>");
    EXPECT_EQ(answer.headers[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(answer.headers[http::field::cache_control], "no-store, must-revalidate");
    EXPECT_EQ(answer.headers["x-frame-options"], "DENY");
    EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(answer.headers["referrer-policy"], "no-referrer");
    // Port 3005 differs from the 3001 used above, so finding it shows that the policy is built
    // from the argument. Its start, end and connect rule are fixed; the directives between them
    // may change.
    std::string policy(answer.headers["content-security-policy"]);
    EXPECT_NE(policy.find("connect-src 'self' ws://127.0.0.1:3005 ws://localhost:3005;"), std::string::npos) << policy;
    EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'unsafe-inline';"));
    EXPECT_TRUE(policy.ends_with("form-action 'self'; frame-ancestors 'none'"));
}
