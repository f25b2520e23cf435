/*
 * Binds paths and methods to the handlers of one line. Handlers that need the line capture their
 * own LineRef, and pages, scripts and songs are looked up anew at each request, so a missing asset
 * or folder gives a 404 for that request only. What no route takes goes to the running game's
 * public folder.
 */
#include "server/line_routes.hpp"

#include "base/paths.hpp"
#include "server/access_guard.hpp"
#include "server/api_routes.hpp"
#include "server/game_page.hpp"
#include "server/game_files.hpp"
#include "server/music_upload_http.hpp"
#include "server/rpc_http.hpp"
#include "server/static_files.hpp"
#include "server/tts_route.hpp"
#include "server/web_assets.hpp"
#include "server/ws_session.hpp"

namespace {

using http::verb;

HttpAnswer not_found() { return empty_answer(http::status::not_found); }

// The embedded pages answer as soon as their files are part of the program.
RouteHandler embedded_page(std::string_view asset, std::optional<std::uint16_t> secure_port)
{
    // The coroutine reads its captures through this closure, so the stored handler must outlive
    // the answer it is making. `asset` is only a view: pass a literal or other text that lives as
    // long as the router.
    return [asset, secure_port](HttpRequest&, const RouteMatch&) -> asio::awaitable<HttpAnswer> {
        auto page = embedded_web(asset);
        if (!page)
            co_return not_found();
        // With a port the page goes through secure_page_answer; with nullopt, as for /_music.html,
        // it is sent as a plain uncached page.
        co_return secure_port ? secure_page_answer(*secure_port, *page) : page_answer(*page);
    };
}

RouteHandler embedded_script(std::string_view asset)
{
    return [asset](HttpRequest&, const RouteMatch&) -> asio::awaitable<HttpAnswer> {
        auto script = embedded_web(asset);
        co_return script ? script_answer(*script) : not_found();
    };
}

// The line store's songs, from whatever folder the running game's store has.
RouteHandler music_files(LineRef line)
{
    return [line](HttpRequest& request, const RouteMatch&) -> asio::awaitable<HttpAnswer> {
        // Asked at each request, not when the router is built, so a change of folder takes effect
        // without new routes.
        auto folder = line->shared->music_folder.get();
        if (!folder)
            co_return not_found();
        std::string_view path = request.path;
        // Removes the seven characters of "/_music", so "/_music/a.mp3" is looked up as "/a.mp3".
        // The `rest` capture is not used because it is already percent-decoded, whereas the other
        // static routes pass the path as sent.
        if (path.starts_with("/_music"))
            path.remove_prefix(7);
        co_return co_await serve_static_files(*folder, request, path);
    };
}

} // namespace

Router make_line_router(LineRef line)
{
    Router router;
    auto port = line->port;
    router.add("/launcher", { verb::get }, embedded_page("launcher.html", port));
    router.add("/admin", { verb::get }, embedded_page("admin.html", port));
    router.add("/shared/audio.js", { verb::get }, embedded_script("shared/audio.js"));
    router.add("/shared/live.js", { verb::get }, embedded_script("shared/live.js"));
    router.nest("/tts-cache", [](HttpRequest& request, const RouteMatch& match) {
        return serve_static_files(core_paths().tts_cache, request, match.below);
    });
    router.add(
        "/rpc", { verb::post }, [line](HttpRequest& request, const RouteMatch&) { return handle_rpc_post(line, request); },
        body_limit_rpc);
    router.add("/api/tts", {}, [line](HttpRequest& request, const RouteMatch&) { return handle_api_tts(line, request); });
    router.add("/api/state", { verb::get }, [line](HttpRequest&, const RouteMatch&) { return handle_api_state(line); });
    router.add("/api/music", { verb::get }, [line](HttpRequest&, const RouteMatch&) { return handle_api_music(line); });
    // The refusal builder is handed over as a function, so a body over the limit is answered with
    // a JSON-RPC error instead of the usual plain text.
    router.add(
        "/api/music/upload", { verb::post }, [line](HttpRequest& request, const RouteMatch&) { return handle_music_upload(line, request); },
        music_upload_body_limit(), music_upload_too_large);
    // `at` throws when the capture is absent, so the name here must stay the same as in the
    // pattern.
    router.add("/api/thumb/{id}", { verb::get }, [](HttpRequest&, const RouteMatch& match) {
        return handle_api_thumb(match.captures.at("id"), core_paths().games, core_paths().data / "catalog");
    });
    router.add("/_music.html", { verb::get }, embedded_page("_music.html", std::nullopt));
    router.add("/_music/{*rest}", { verb::get }, music_files(line));
    router.add("/api/debug", { verb::get }, [line](HttpRequest&, const RouteMatch&) { return handle_api_debug(line); });
    // One handler serves both routes below; serve_game_page tells them apart by the request's
    // path, redirecting "/" and rendering "/game.html".
    auto game_page = [line](HttpRequest& request, const RouteMatch&) { return serve_game_page(line, request); };
    router.add("/", { verb::get }, game_page);
    router.add("/game.html", { verb::get }, game_page);
    router.add("/ws", { verb::get }, [line](HttpRequest& request, const RouteMatch&) { return handle_ws_upgrade(line, request); });
    router.fallback([line](HttpRequest& request, const RouteMatch&) { return serve_game_file(line, request); });
    return router;
}
