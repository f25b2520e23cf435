// Room lookup and the sign request against local fakes of TikTok's site and the sign service.
#include "tiktok/room_lookup.hpp"
#include "tiktok/sign_request.hpp"
#include "tiktok/web_client.hpp"

#include "tiktok_fakes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace webcast;
using namespace tiktok_test;

namespace {

// Drives the room lookup and the signed connect request against loopback servers, then compares
// the returned id or error text, the cookie jar and the requests the servers recorded. A Site
// picks its API or live-page answer by request path, and a SignFixture pairs such a site with a
// second server for the sign step. The settings built here carry the ports of those servers, so
// the servers must be running first. The lookup and sign helpers wait for the coroutine and turn a
// timeout into an error string. The jar belongs to the test and is passed by reference, so cookies
// from one call are still there for the next.
WebcastSettings settings_for(const FakeHttpServer& site, const FakeHttpServer* sign = nullptr)
{
    WebcastSettings settings;
    settings.site = site.base();
    // Without a sign fake the address still stays on loopback, so a stray sign request would not
    // leave the machine.
    settings.sign_server = sign ? sign->base() : "http://127.0.0.1:9";
    // Kept well below the 30 s default of run_within, so that a stalled request can end with the
    // core's own error before the test gives up on the task.
    settings.request_limit = 5s;
    return settings;
}

// The HTTP status is separate from the body, so a test can send well-formed JSON under an error
// status.
FakeReply json_reply(std::string body, int status = 200)
{
    // Aggregate order is status, headers, body; gzip and hang keep their false defaults.
    return FakeReply { status, { { "Content-Type", "application/json" } }, std::move(body) };
}

FakeReply live_page(std::string state_json)
{
    // The JSON goes into the script element unescaped, so state_json must not hold a closing
    // script tag itself.
    return FakeReply { 200, { { "Content-Type", "text/html" } },
        R"(<html><script id="SIGI_STATE" type="application/json">)" + state_json + "</script></html>" };
}

std::expected<std::string, std::string> lookup(const WebcastSettings& settings, std::string user, TiktokCookieJar& jar)
{
    // The result has two layers: an optional that is empty on timeout, and inside it the expected
    // with the room id or the error text.
    auto result = run_within(lookup_room_id(tiktok_web_client(), settings, std::move(user), jar));
    // A timeout has already been recorded as a test failure by run_within; the placeholder text
    // lets callers go on comparing strings.
    return result ? *result : std::unexpected(std::string("(no answer)"));
}

// The site answers the room API with `api` and the live page with `page`.
struct Site {
    // Both callables are moved into the server's handler and run on the server's thread, so
    // whatever they capture by reference has to outlive the Site.
    Site(std::function<FakeReply()> api, std::function<FakeReply()> page)
        : server([api = std::move(api), page = std::move(page)](const RecordedRequest& request) {
            // Any path outside the API prefix gets the page answer, so a request to an unexpected
            // address shows up in the recorded targets, not as a 404.
            return request.target.starts_with("/api-live/user/room/") ? api() : page();
        })
    {
    }
    FakeHttpServer server;
};

// Builds a fetch result by field number: 1 holds one message (its method in 1, its payload in 2),
// 2 the cursor and 10 the push server. Passing an empty cursor gives the input for the cursor
// error.
std::string fetch_result_bytes(std::string_view cursor, std::string_view push_server)
{
    std::string chat = pb::bytes(3, "xin chào");
    return pb::bytes(1, pb::bytes(1, "WebcastChatMessage") + pb::bytes(2, chat)) + pb::bytes(2, cursor) + pb::bytes(5, "ext")
        + pb::bytes(10, push_server);
}

} // namespace

TEST(TiktokLookup, WebApiGivesTheRoomIdWhateverTheStatus)
{
    Site site([] {
        // The body must be read in spite of the 403; a lookup that stopped at the status would
        // fall back to the page, which answers 500.
        auto reply = json_reply(R"({"statusCode":0,"data":{"user":{"roomId":"123"}}})", 403);
        reply.headers.emplace_back("Set-Cookie", "k=abc; Path=/; HttpOnly");
        // Blanks around name and value are trimmed and the split is at the first equals sign,
        // giving a → b=c. The next header, xyz, has no equals sign and adds nothing.
        reply.headers.emplace_back("Set-Cookie", " a = b=c ");
        reply.headers.emplace_back("Set-Cookie", "xyz");
        // The id can be found only if the client unpacks the compressed body.
        reply.gzip = true;
        return reply;
    }, [] { return FakeReply { 500, {}, {} }; });
    TiktokCookieJar jar;
    EXPECT_EQ(lookup(settings_for(site.server), "some_user", jar), "123");
    EXPECT_EQ(jar, (TiktokCookieJar { { "a", "b=c" }, { "k", "abc" } }));

    auto requests = site.server.requests();
    // One request means that the page was not asked once the API had given an id.
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_TRUE(request.target.starts_with("/api-live/user/room/?aid=1988&app_language=en&app_name=tiktok_web&"));
    // Query values are form-encoded: a space becomes +, while brackets, semicolons and slashes
    // become %28, %29, %3B and %2F.
    EXPECT_NE(request.target.find("&browser_version=5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29+AppleWebKit%2F537.36"), std::string::npos);
    EXPECT_TRUE(request.target.ends_with("&user_is_login=false&webcast_language=en&uniqueId=some_user&sourceType=54"));
    EXPECT_EQ(request.header("Referer"), site.server.base() + "/");
    EXPECT_EQ(request.header("Origin"), site.server.base());
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), std::string(browser_user_agent));
    EXPECT_NE(request.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    // The jar was empty when the request went out; the cookies checked above arrived with its
    // reply.
    EXPECT_FALSE(request.header("Cookie"));
}

TEST(TiktokLookup, WebApiAnswersThatEndTheLookup)
{
    // One expected column serves both outcomes: it holds the room id on success and the error text
    // on failure.
    struct Case {
        const char* body;
        std::string expected;
    };
    const std::string offline = "The requested user isn't online :(";
    const std::string not_found = "User not found or isn't online (19881007)";
    // The id must be a string other than "0", so the number 123 counts as offline. Status 4 means
    // offline, but liveRoom.status goes before user.status: 4 with a liveRoom status of 2 still
    // gives "9", and 4 alone does not. The last case writes 4.0, which does not match the integer
    // 4, so the id is returned. The not-found text is fixed and shows 19881007 even when the code
    // was 19881006.
    const Case cases[] = {
        { R"({"statusCode":0,"data":{"user":{"roomId":123}}})", offline },
        { R"({"statusCode":0,"data":{"user":{"roomId":"0"}}})", offline },
        { R"({"statusCode":19881006})", not_found },
        { R"({"statusCode":5,"message":"user_not_found"})", not_found },
        { R"({"statusCode":0,"data":{"user":{"roomId":"9","status":4},"liveRoom":{"status":2}}})", "9" },
        { R"({"statusCode":0,"data":{"user":{"roomId":"9","status":4}}})", offline },
        { R"({"statusCode":0,"data":{"user":{"roomId":"9"},"liveRoom":{"status":4.0}}})", "9" },
    };
    for (auto const& sample : cases) {
        // The page answers 500, so a lookup that went on after the API's answer would end in
        // another text and a second request.
        Site site([&] { return json_reply(sample.body); }, [] { return FakeReply { 500, {}, {} }; });
        TiktokCookieJar jar;
        auto result = lookup(settings_for(site.server), "u", jar);
        EXPECT_EQ(result ? *result : result.error(), sample.expected) << sample.body;
        EXPECT_EQ(site.server.requests().size(), 1u) << "a definite answer asks nothing more";
    }
}

TEST(TiktokLookup, LivePageFallbackAndTheCombinedFailure)
{
    {
        // Code 10201 settles nothing about the user, so the lookup tries the page as well. When
        // that fails too, both reasons are joined with a bar, the API's code and message first.
        Site site([] { return json_reply(R"({"statusCode":10201,"message":"busy"})"); },
            [] { return FakeReply { 200, {}, "<html>nothing here</html>" }; });
        TiktokCookieJar jar;
        EXPECT_EQ(lookup(settings_for(site.server), "chan_nel", jar).error(),
            "Failed to retrieve Room ID from all sources. api 10201 busy | "
            "Failed to extract the SIGI_STATE HTML tag, you might be blocked by TikTok.");
        auto requests = site.server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/@chan_nel/live");
        EXPECT_EQ(requests[1].header("Accept"), "text/html");
        // The page request has headers of its own: it asks for HTML and leaves out the Referer
        // that the API request carries.
        EXPECT_FALSE(requests[1].header("Referer"));
    }
    {
        // The API body is no JSON: the page's state has the room; the page's cookie wins.
        Site site([] { auto reply = FakeReply { 200, { { "Set-Cookie", "tt=api" } }, "<html>" }; return reply; },
            [] {
                // An id of "0" is accepted from the page with status 2, whereas the API answer
                // treats "0" as offline.
                auto reply = live_page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":"0","status":2}}}})");
                reply.headers.emplace_back("Set-Cookie", "tt=page");
                return reply;
            });
        TiktokCookieJar jar;
        EXPECT_EQ(lookup(settings_for(site.server), "u", jar), "0");
        // Both replies set tt in the same jar; the page is fetched second, so its value replaces
        // the API's.
        EXPECT_EQ(jar.at("tt"), "page");
    }
    {
        // The line break inside the JSON is what matters here: the state is then not recognised
        // and the page counts as having no SIGI_STATE. The next block sends the same state on one
        // line and it is read.
        Site site([] { return FakeReply { 200, {}, {} }; },
            [] { return live_page("{\"LiveRoom\":{\"liveRoomUserInfo\":{\"user\":{\"roomId\":\"5\"},\n\"liveRoom\":{\"status\":4}}}}"); });
        TiktokCookieJar jar;
        auto failure = lookup(settings_for(site.server), "u", jar).error();
        // An empty API body cannot be parsed, so this half of the text starts with api-live
        // instead of a status code and message.
        EXPECT_TRUE(failure.starts_with("Failed to retrieve Room ID from all sources. api-live: ")) << failure;
        EXPECT_TRUE(failure.ends_with(" | Failed to extract the SIGI_STATE HTML tag, you might be blocked by TikTok.")) << failure;
    }
    {
        Site site([] { return FakeReply { 200, {}, {} }; },
            [] { return live_page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":"5"},"liveRoom":{"status":4}}}})"); });
        TiktokCookieJar jar;
        // A status of 4 in the page is a definite answer, so the plain offline text replaces the
        // combined failure.
        EXPECT_EQ(lookup(settings_for(site.server), "u", jar).error(), "The requested user isn't online :(");
    }
}

TEST(TiktokLookup, UnsafeNamesAndAddressesAreRefused)
{
    // The API fails with code 1, so the lookup would go on to the page if the name allowed it.
    Site site([] { return json_reply(R"({"statusCode":1,"message":"x"})"); }, [] { return FakeReply { 500, {}, {} }; });
    TiktokCookieJar jar;
    auto failure = lookup(settings_for(site.server), "../admin?x=1", jar).error();
    EXPECT_NE(failure.find("Invalid user name, the live page was not requested."), std::string::npos) << failure;
    // The name is part of the page's path, where ../ and ? would change the target, so that
    // request is not sent. In the API query the name is percent-encoded and the request still goes
    // out.
    EXPECT_EQ(site.server.requests().size(), 1u);
    EXPECT_NE(site.server.requests()[0].target.find("uniqueId=..%2Fadmin%3Fx%3D1&"), std::string::npos);

    WebcastSettings plain;
    // The fakes are reached over plain http because loopback addresses are exempt; an outside host
    // needs https.
    plain.site = "http://example.com";
    failure = lookup(plain, "u", jar).error();
    EXPECT_NE(failure.find("plain http:// is refused for a host that is not a loopback address"), std::string::npos) << failure;
}

TEST(TiktokLookup, HttpsIsVerifiedAgainstTheConfiguredRoots)
{
    auto certificate = make_test_certificate();
    Site site([] { return json_reply(R"({"statusCode":0,"data":{"user":{"roomId":"321"}}})"); }, [] { return FakeReply { 500, {}, {} }; });
    FakeTlsFront front(site.server.port(), certificate);
    auto settings = settings_for(site.server);
    // Only the site address changes to the TLS front, which passes the decrypted bytes to the same
    // plain server.
    settings.site = fmt::format("https://127.0.0.1:{}", front.port());
    TiktokCookieJar jar;
    auto refused = lookup(settings, "u", jar);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
    // Verification fails during the handshake, so no HTTP request gets through the front.
    EXPECT_TRUE(site.server.requests().empty());

    // The process id in the name keeps test processes running side by side from sharing the file.
    auto roots = std::filesystem::temp_directory_path() / fmt::format("fw-tiktok-https-roots-{}.pem", ::getpid());
    {
        // The inner scope closes the stream, so the certificate is on disk before the lookup reads
        // it.
        std::ofstream file(roots);
        file << certificate.certificate;
    }
    // The certificate is its own root, so the same PEM text can serve as the list of trusted
    // roots.
    settings.ca_bundle = roots.string();
    auto found = lookup(settings, "u", jar);
    std::filesystem::remove(roots);
    EXPECT_EQ(found, "321");
}

TEST(TiktokLookup, OverLargeBodiesCountAsUnreadable)
{
    // The spaces keep the JSON valid, so size alone decides: over 4096 bytes against a limit of
    // 1024. The page's state is well under the limit, so 77 comes back and not 123.
    Site site([] { return json_reply(R"({"statusCode":0,"data":{"user":{"roomId":"123"}}})" + std::string(4096, ' ')); },
        [] { return live_page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":"77"}}}})"); });
    auto settings = settings_for(site.server);
    settings.body_limit = 1024;
    TiktokCookieJar jar;
    EXPECT_EQ(lookup(settings, "u", jar), "77");
}

TEST(TiktokLookup, SetCookieRules)
{
    TiktokCookieJar jar { { "keep", "1" } };
    // Header names match in any case. A value with a control character and a cookie without a name
    // are dropped, x=1;y=2 is cut at the semicolon, and the unrelated header is ignored. Entries
    // already in the jar stay.
    collect_set_cookies({ { "set-cookie", "n=v\x01" }, { "Set-Cookie", "=v" }, { "SET-COOKIE", "x=1;y=2" }, { "Other", "o=1" } }, jar);
    EXPECT_EQ(jar, (TiktokCookieJar { { "keep", "1" }, { "x", "1" } }));
}

// ---- sign request -----------------------------------------------------------------

namespace {

std::expected<SignedConnect, std::string> sign(const WebcastSettings& settings, std::string key, TiktokCookieJar& jar)
{
    // Signing looks up the room by itself, which is why the settings need a working site as well
    // as a sign server.
    auto result = run_within(sign_webcast_connect(tiktok_web_client(), settings, "u", std::move(key), jar));
    return result ? std::move(*result) : std::unexpected(std::string("(no answer)"));
}

// The site always gives room 7001, so what differs between tests is the sign server's answer.
struct SignFixture {
    explicit SignFixture(std::function<FakeReply(const RecordedRequest&)> answer)
        : site([] { return json_reply(R"({"statusCode":0,"data":{"user":{"roomId":"7001"}}})"); }, [] { return FakeReply { 500, {}, {} }; })
        , sign(std::move(answer))
    {
    }
    WebcastSettings settings() const { return settings_for(site.server, &sign); }
    Site site;
    FakeHttpServer sign;
};

} // namespace

TEST(TiktokSign, StatusOutcomes)
{
    struct Case {
        FakeReply reply;
        std::string expected;
    };
    const std::string limited = "[Rate Limited] Too many connections started, try again later. ";
    // A 429 adds the message when the JSON has it as a string, and the retry time when the header
    // is a clean value: "30" is shown, "4" followed by a control character is not. Other error
    // payloads are cut to 200 characters, so 300 x and a stray byte become 200 x. A 200 reply
    // still fails without the cookie header, with an empty cursor, or when the body does not
    // decode: 0A 05 announces five bytes and none follow.
    const Case cases[] = {
        { FakeReply { 402, {}, "pay" }, "[Premium Feature] Error fetching the signed TikTok WebSocket" },
        { FakeReply { 429, { { "Retry-After", "30" } }, R"({"message":"slow down"})" }, limited + "slow down (retryAfter=30)" },
        { FakeReply { 429, {}, "not json" }, limited },
        { FakeReply { 429, { { "retry-after", "4\x01" } }, R"({"message":5})" }, limited },
        { FakeReply { 500, {}, "oops" }, "[Sign Error] Unexpected sign server status 500. Payload: oops" },
        { FakeReply { 503, {}, std::string(300, 'x') + "\xFF" }, "[Sign Error] Unexpected sign server status 503. Payload: " + std::string(200, 'x') },
        { FakeReply { 200, {}, fetch_result_bytes("c", "wss://p/") }, "[Empty Cookies] No cookies received from sign server." },
        { FakeReply { 200, { { "x-set-tt-cookie", "a=1" } }, fetch_result_bytes("", "wss://p/") }, "Missing cursor in initial fetch response." },
        { FakeReply { 200, { { "x-set-tt-cookie", "a=1" } }, "\x0A\x05" },
            "decode: failed to decode Protobuf message: FetchResult.messages: buffer underflow" },
    };
    for (auto const& sample : cases) {
        SignFixture fixture([&](const RecordedRequest&) { return sample.reply; });
        TiktokCookieJar jar;
        auto result = sign(fixture.settings(), "", jar);
        EXPECT_EQ(result ? std::string("(signed)") : result.error(), sample.expected) << sample.reply.status;
    }
}

TEST(TiktokSign, SuccessStoresCookiesAndTakesTheRoomHeader)
{
    SignFixture fixture([](const RecordedRequest&) {
        return FakeReply { 200,
            { { "x-set-tt-cookie", "a=1; Path=/; Domain=.example; b=2, c=3; Expires=Thu, 01 Jan 2026 00:00:00 GMT" },
                { "x-set-tt-cookie", "ignored=1" }, { "x-room-id", "" } },
            fetch_result_bytes("cur-1", "wss://push.example/ws") };
    });
    TiktokCookieJar jar { { "c", "from-tiktok" } };
    auto result = sign(fixture.settings(), "", jar);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->room_id, "7001");
    EXPECT_EQ(result->fetch.cursor, "cur-1");
    EXPECT_EQ(result->fetch.push_server, "wss://push.example/ws");
    ASSERT_EQ(result->fetch.messages.size(), 1u);
    // Pairs are split at semicolons and commas. Path, Domain and Expires are skipped as
    // attributes, the rest of the date has no equals sign, and c=3 overwrites the value from
    // TikTok.
    EXPECT_EQ(jar, (TiktokCookieJar { { "a", "1" }, { "b", "2" }, { "c", "3" } }));

    TiktokCookieJar odd;
    // PATH is skipped in any case, n is kept with an empty value, the entry without a name is
    // dropped, and k splits at its first equals sign.
    store_sign_cookies("PATH=x; n=; =v; k=a=b", odd);
    EXPECT_EQ(odd, (TiktokCookieJar { { "k", "a=b" }, { "n", "" } }));
    store_sign_cookies("", odd);
    EXPECT_EQ(odd.size(), 2u);

    SignFixture with_room([](const RecordedRequest&) {
        // The cookie header has to be present but may be empty: signing succeeds and the jar stays
        // empty. A filled room header replaces the looked-up 7001.
        return FakeReply { 200, { { "x-set-tt-cookie", "" }, { "x-room-id", "9999" } }, fetch_result_bytes("c", "wss://p/") };
    });
    TiktokCookieJar empty;
    auto other = sign(with_room.settings(), "", empty);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->room_id, "9999");
    EXPECT_TRUE(empty.empty());
}

TEST(TiktokSign, RequestShapeWithAndWithoutTheKey)
{
    // The 402 ends the call right after the request has been recorded, and the request is all this
    // test needs.
    SignFixture fixture([](const RecordedRequest&) { return FakeReply { 402, {}, {} }; });
    TiktokCookieJar jar;
    (void)sign(fixture.settings(), "", jar);
    auto requests = fixture.sign.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
        "/webcast/rooms/7001/connect?client=ttlive-node&user_agent=Mozilla%2F5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29+"
        "AppleWebKit%2F537.36+%28KHTML%2C+like+Gecko%29+Chrome%2F140.0.0.0+Safari%2F537.36&client_enter=true&platform=web");
    EXPECT_EQ(requests[0].header("Accept"), "application/protobuf,application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "tiktok-live-connector/2.5.0 win32");
    EXPECT_FALSE(requests[0].header("x-api-key"));
    // This searches the whole request head, so without a key not even an empty apiKey parameter
    // may be sent.
    EXPECT_EQ(requests[0].text().find("apiKey"), std::string::npos);

    (void)sign(fixture.settings(), "k+y/1", jar);
    // The log grows over both calls, so index 1 is the request with the key.
    requests = fixture.sign.requests();
    ASSERT_EQ(requests.size(), 2u);
    // In the query the key is encoded (+ becomes %2B, / becomes %2F), but the header carries it as
    // it is.
    EXPECT_TRUE(requests[1].target.ends_with("&platform=web&apiKey=k%2By%2F1"));
    EXPECT_EQ(requests[1].header("x-api-key"), "k+y/1");
}

TEST(TiktokSign, TheKeyNeverShowsInWhatTheCorePrintsOrSendsElsewhere)
{
    const std::string key = "SEKRET-key-4711";
    // Capture starts before the first request so that log output from all the cases below is
    // covered.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<std::string> texts;
    {
        // The service echoes the key back; the text we make of it must not.
        SignFixture echo([&](const RecordedRequest& request) { return FakeReply { 500, {}, "bad key " + key + " " + request.target }; });
        TiktokCookieJar jar;
        texts.push_back(sign(echo.settings(), key, jar).error());
        // The 429 path copies the service's message into the error text, so the key has to be
        // removed there too.
        SignFixture limited([&](const RecordedRequest&) { return FakeReply { 429, {}, R"({"message":")" + key + R"("})" }; });
        texts.push_back(sign(limited.settings(), key, jar).error());
    }
    {
        // A redirect to another host is refused: the other host never sees the key.
        FakeHttpServer elsewhere([](const RecordedRequest&) { return FakeReply { 402, {}, {} }; });
        SignFixture redirect([&](const RecordedRequest&) {
            return FakeReply { 302, { { "Location", elsewhere.base() + "/steal?k=" + key } } };
        });
        TiktokCookieJar jar;
        texts.push_back(sign(redirect.settings(), key, jar).error());
        EXPECT_TRUE(elsewhere.requests().empty());
        EXPECT_NE(texts.back().find("redirect to another host refused"), std::string::npos) << texts.back();
    }
    {
        // A redirect on the same host is followed, with the key.
        FakeHttpServer* self = nullptr;
        SignFixture same([&](const RecordedRequest& request) {
            if (request.target.starts_with("/webcast/"))
                return FakeReply { 307, { { "Location", "/moved" } } };
            // The 402 comes only from the second address, so its error text shows that the
            // redirect was followed.
            return FakeReply { 402, {}, {} };
        });
        self = &same.sign;
        TiktokCookieJar jar;
        texts.push_back(sign(same.settings(), key, jar).error());
        EXPECT_EQ(texts.back(), "[Premium Feature] Error fetching the signed TikTok WebSocket");
        auto requests = self->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/moved");
        EXPECT_EQ(requests[1].header("x-api-key"), key);
    }
    {
        // Nothing listens: curl's own error text is shown, without the address.
        Site site([] { return json_reply(R"({"statusCode":0,"data":{"user":{"roomId":"7001"}}})"); }, [] { return FakeReply {}; });
        std::uint16_t closed_port;
        {
            // Starting and stopping a server yields a port number that was just given up, so a
            // connection to it is refused.
            FakeHttpServer gone([](const RecordedRequest&) { return FakeReply {}; });
            closed_port = gone.port();
        }
        auto settings = settings_for(site.server);
        settings.sign_server = fmt::format("http://127.0.0.1:{}", closed_port);
        TiktokCookieJar jar;
        texts.push_back(sign(settings, key, jar).error());
        EXPECT_TRUE(texts.back().starts_with("[Connect Error] Failed to connect to sign server. ")) << texts.back();
        settings.sign_server = "http://example.com"; // plain http to the outside is never used for the key
        texts.push_back(sign(settings, key, jar).error());
        EXPECT_NE(texts.back().find("plain http:// is refused"), std::string::npos) << texts.back();
        // The line break would end the header early, so the key is rejected. The sign address is
        // still the refused http one, yet the key's error is reported: the key is checked first.
        texts.push_back(sign(settings, "bad\r\nkey", jar).error());
        EXPECT_EQ(texts.back(), "[Connect Error] Failed to connect to sign server. the API key is not a valid header value");
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    for (auto const& text : texts) {
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        // The tail of the key is searched for as well, to catch a text that hides or cuts off only
        // part of it.
        EXPECT_EQ(text.find("4711"), std::string::npos) << text;
    }
    EXPECT_EQ(out.find(key), std::string::npos);
    EXPECT_EQ(err.find(key), std::string::npos);
}

TEST(TiktokSign, LookupFailuresAndOddRoomIdsSendNothingToTheService)
{
    // The first answer ends in the lookup. The second gives an id that would change the sign
    // request's path, so it is turned down before anything is sent.
    for (const char* api : { R"({"statusCode":19881007})", R"({"statusCode":0,"data":{"user":{"roomId":"12/../x"}}})" }) {
        FakeHttpServer sign_server([](const RecordedRequest&) { return FakeReply { 402, {}, {} }; });
        Site site([&] { return json_reply(api); }, [] { return FakeReply { 500, {}, {} }; });
        TiktokCookieJar jar;
        auto result = sign(settings_for(site.server, &sign_server), "", jar);
        ASSERT_FALSE(result);
        EXPECT_TRUE(sign_server.requests().empty()) << api;
    }
}

TEST(TiktokSettings, EnvironmentOverridesTheDefaults)
{
    // These are the defaults only if the variables set below are not already present in the
    // environment of the test run.
    auto defaults = webcast_settings_from_environment();
    EXPECT_EQ(defaults.heartbeat_interval, 10s);
    EXPECT_EQ(defaults.connect_limit, 20s);
    EXPECT_EQ(defaults.request_limit, 20s);
    ::setenv("FW_TIKTOK_SITE", "http://127.0.0.1:8080//", 1);
    ::setenv("FW_TIKTOK_HEARTBEAT_MS", "250", 1);
    ::setenv("FW_TIKTOK_CONNECT_MS", "soon", 1);
    // Read while the variables are set; they are removed before the checks so that later tests in
    // the process do not see them.
    auto changed = webcast_settings_from_environment();
    ::unsetenv("FW_TIKTOK_SITE");
    ::unsetenv("FW_TIKTOK_HEARTBEAT_MS");
    ::unsetenv("FW_TIKTOK_CONNECT_MS");
    // Both trailing slashes are removed, so paths can be appended directly.
    EXPECT_EQ(changed.site, "http://127.0.0.1:8080");
    EXPECT_EQ(changed.heartbeat_interval, 250ms);
    // "soon" is not a number, so the default stays.
    EXPECT_EQ(changed.connect_limit, 20s);
    EXPECT_EQ(changed.sign_server, defaults.sign_server);
}
