/*
 * Checks how the router picks a handler from a method and a path. The sample router's handlers
 * answer with their own name, so a test can run the chosen one and see from the body which route
 * was reached.
 */
#include "server/router.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

// The coroutine reads `name` from the lambda object itself, so that object must outlive the call;
// here the route in the router holds it.
RouteHandler named(std::string name)
{
    return [name](HttpRequest&, const RouteMatch&) -> asio::awaitable<HttpAnswer> { co_return text_answer(http::status::ok, name); };
}

// An empty method list accepts any method. The fixed thumb path is added after the `{id}` pattern
// and still wins, so precedence does not hang on the order of adding.
Router sample_router()
{
    Router router;
    router.add("/rpc", { http::verb::post }, named("rpc"));
    router.add("/api/thumb/{id}", { http::verb::get }, named("thumb"));
    router.add("/_music/{*rest}", { http::verb::get }, named("music"));
    router.add("/api/tts", {}, named("tts"));
    router.add("/api/thumb/fixed", { http::verb::get }, named("fixed"));
    router.nest("/tts-cache", named("cache"));
    router.fallback(named("fallback"));
    return router;
}

// A refused method comes back as `405` and the Allow header. The handler gets a blank request,
// which is enough because the sample handlers ignore it.
std::string chosen_name(const Router& router, http::verb method, std::string_view path)
{
    auto choice = router.choose(method, path);
    if (choice.refusal)
        return "405 " + std::string(choice.refusal->headers[http::field::allow]);
    HttpRequest request;
    return run_sync(choice.route->handler(request, choice.match)).body;
}

} // namespace

// Paths are matched before decoding, so `/%72pc` does not reach `/rpc`, and an extra slash matters
// as well. `{id}` takes exactly one non-empty part, while `{*rest}` may span several but not none.
// A GET route also serves HEAD, hence the Allow value `GET,HEAD`. The nested prefix matches itself
// and what lies below it, but not `/tts-cachex`.
TEST(Router, PathsMatchWholeAndAsSent)
{
    auto router = sample_router();
    struct Case {
        http::verb method;
        const char* path;
        const char* reached;
    };
    for (auto const& item : { Case { http::verb::post, "/rpc", "rpc" }, Case { http::verb::post, "/%72pc", "fallback" },
             Case { http::verb::post, "/rpc/", "fallback" }, Case { http::verb::post, "//rpc", "fallback" },
             Case { http::verb::get, "/rpc", "405 POST" }, Case { http::verb::get, "/api/thumb/a%20b", "thumb" },
             Case { http::verb::get, "/api/thumb/fixed", "fixed" }, Case { http::verb::get, "/api/thumb/", "fallback" },
             Case { http::verb::get, "/api/thumb/a/b", "fallback" }, Case { http::verb::head, "/api/thumb/x", "thumb" },
             Case { http::verb::post, "/api/thumb/x", "405 GET,HEAD" }, Case { http::verb::get, "/_music/", "fallback" },
             Case { http::verb::get, "/_music/yt/a.mp3", "music" }, Case { http::verb::patch, "/api/tts", "tts" },
             Case { http::verb::delete_, "/tts-cache", "cache" }, Case { http::verb::get, "/tts-cache/a/b", "cache" },
             Case { http::verb::get, "/tts-cachex", "fallback" }, Case { http::verb::options, "/anything", "fallback" } }) {
        EXPECT_EQ(chosen_name(router, item.method, item.path), item.reached) << item.path;
    }
}

// Captures are decoded after the match, so `a%2Fb.mp3` turns into `a/b.mp3` inside `rest` without
// having counted as two parts. The nested service's `below` stays as sent, with `%2e` intact,
// leaving the decoding to that service; it is empty when the prefix itself is asked for.
TEST(Router, CapturesAreDecodedAndTheNestedServiceSeesTheRest)
{
    auto router = sample_router();
    auto thumb = router.choose(http::verb::get, "/api/thumb/caf%C3%A9");
    EXPECT_EQ(thumb.match.captures["id"], "café");
    auto music = router.choose(http::verb::get, "/_music/yt/a%2Fb.mp3");
    EXPECT_EQ(music.match.captures["rest"], "yt/a/b.mp3");
    EXPECT_EQ(router.choose(http::verb::get, "/tts-cache/x%2e.mp3").match.below, "/x%2e.mp3");
    EXPECT_EQ(router.choose(http::verb::get, "/tts-cache").match.below, "");
}
