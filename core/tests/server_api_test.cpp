/*
 * Exercises the read-only HTTP handlers against a line that can no longer answer, and the rule for
 * thumbnail ids. The first test stops a line's thread but keeps its record, then runs the handlers
 * directly as coroutines, so no web server or socket takes part. The second feeds a table of ids
 * to the id check.
 */
#include "lines/line_jobs.hpp"
#include "runtime/line_start.hpp"
#include "runtime/startup.hpp"
#include "server/api_routes.hpp"
#include "server/game_page.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

using namespace std::chrono_literals;

namespace {

// A line whose thread has ended while its record (and a game's files slot) stays.
LineRef ended_line(std::uint32_t id)
{
    auto line = create_line(id, static_cast<std::uint16_t>(40000 + id)).value();
    run_sync(stop_lines({ line }, 3000ms));
    // Readers of `web_state` share this lock, so the write takes it exclusively and holds it until
    // the function returns.
    std::unique_lock guard(line->shared->web_state_lock);
    line->shared->web_state = GameWebState { "/nowhere/public" };
    return line;
}

// The target is copied whole into `path` and `query` stays unset, so pass a bare path without a
// question mark.
HttpRequest get(std::string target)
{
    HttpRequest request;
    request.head.method(http::verb::get);
    request.head.target(target);
    request.path = target;
    return request;
}

} // namespace

TEST(ReadOnlyEndpoints, ALineThatDoesNotAnswerGivesTheirFallbacks)
{
    auto line = ended_line(121);
    auto state = run_sync(handle_api_state(line));
    EXPECT_EQ(state.status, http::status::service_unavailable);
    EXPECT_TRUE(state.body.empty());
    // Not a 200 "null": a poller must be able to tell a silent line from a report.
    auto debug = run_sync(handle_api_debug(line));
    EXPECT_EQ(debug.status, http::status::service_unavailable);
    EXPECT_TRUE(debug.body.empty());
    // Unlike the two handlers above, music turns silence into a normal 200 answer saying that
    // nothing is shared.
    auto music = run_sync(handle_api_music(line));
    EXPECT_EQ(music.status, http::status::ok);
    EXPECT_EQ(music.body, R"({"shared":false})");
    EXPECT_EQ(music.headers[http::field::cache_control], "no-store, must-revalidate");

    auto request = get("/game.html");
    auto page = run_sync(serve_game_page(line, request));
    EXPECT_EQ(page.status, http::status::ok);
    EXPECT_EQ(page.body, waiting_page("Chưa chọn game — mở Fernwick và bấm Start"));
}

TEST(ReadOnlyEndpoints, ThumbnailIdsNameOneFolder)
{
    struct Case {
        std::string id;
        bool accepted;
    };
    // Length is tested on both sides of its bound: 41 characters pass and 42 do not. A dash or
    // underscore may stand inside an id, as in `0-game_x`, but not at its start.
    const Case cases[] = {
        { "abc", true }, { "0-game_x", true }, { std::string(41, 'z'), true }, { "a", true },
        { "", false }, { std::string(42, 'z'), false }, { "Alpha", false }, { "a.b", false }, { "-a", false },
        { "_a", false }, { "a/b", false }, { "..", false }, { "a b", false }, { "tiếng", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_thumbnail_id(c.id), c.accepted) << c.id;
}
