/*
 * Serves remote viewers over HTTP on one port. run_remote_server binds the port and spawns
 * accept_viewers, which starts serve_connection for each accepted socket. That loop reads a
 * request, matches its route, asks remote_guard, and then answers with a redirect, a page, the
 * picture stream or a WebSocket for sound. Picture and sound first take a viewer slot, held until
 * their stream ends. Sound takes the socket away for good, while the other routes can return to
 * the loop for the next request.
 */
#include "remote/remote_server.hpp"

#include "base/app_log.hpp"
#include "base/embedded.hpp"
#include "base/environment.hpp"
#include "platform/capped_accept.hpp"
#include "remote/audio_stream.hpp"
#include "remote/device_capture.hpp"
#include "remote/remote_guard.hpp"
#include "remote/remote_limits.hpp"
#include "remote/remote_socket.hpp"
#include "remote/video_stream.hpp"
#include "remote/view_key.hpp"
#include "windows/shared_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

FW_DECLARE_EMBEDDED(remote_page);

namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t default_remote_port = 3090;

std::uint16_t remote_port()
{
    return environment::remote_port();
}

using Request = http::request<http::string_body>;
using Answer = http::response<http::string_body>;

// A given type wins; otherwise a body counts as plain text, and an empty body, as with 404, gets
// no Content-Type.
Answer plain_answer(const Request& request, http::status status, std::string body = {}, std::string_view type = {})
{
    Answer answer { status, request.version() };
    if (!type.empty())
        answer.set(http::field::content_type, type);
    else if (!body.empty())
        answer.set(http::field::content_type, "text/plain; charset=utf-8");
    answer.body() = std::move(body);
    // Content-Length is computed from the body, so the body must be in place by now; a caller that
    // changes it later has to prepare again.
    answer.prepare_payload();
    answer.keep_alive(request.keep_alive());
    return answer;
}

enum class RouteKind { root, page, video, sound, none };

struct Route {
    RouteKind kind = RouteKind::none;
    std::optional<std::uint32_t> line;
};

// An id that does not parse still names the route: the route refuses it with 400.
Route match_route(std::string_view path)
{
    if (path == "/")
        return { RouteKind::root, std::nullopt };
    if (!path.starts_with("/xa/"))
        return {};
    // "/xa/7/v" is now "7/v": the id is "7" and the rest "/v", which means video. "/xa/7/" leaves
    // "/" as the rest and matches no route.
    path.remove_prefix(4);
    auto slash = path.find('/');
    auto id = path.substr(0, slash);
    if (id.empty())
        return {};
    RouteKind kind = RouteKind::page;
    if (slash != std::string_view::npos) {
        auto rest = path.substr(slash);
        if (rest == "/v")
            kind = RouteKind::video;
        else if (rest == "/a")
            kind = RouteKind::sound;
        else
            return {};
    }
    return { kind, parse_line_id(id) };
}

// Gives the line's output key lower-cased, the form in which match_playback_device compares names,
// or an empty string when the cached line has no such text.
std::string source_key_of(std::uint32_t line)
{
    auto item = cached_line(line);
    auto key = item.find("outKey");
    if (key == item.end() || !key->is_string())
        return {};
    return lower_text(key->get<std::string>());
}

asio::awaitable<void> send_answer(beast::tcp_stream& stream, Answer answer)
{
    // The deadline covers the whole write, so a client that stops reading cannot hold the
    // coroutine forever. The write error is dropped: on a broken connection the caller's next read
    // fails and ends it.
    stream.expires_after(environment::remote_head_limit());
    co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
}

// Stream, request and slot are taken by value so that they live in this coroutine's frame across
// its suspensions. The slot passes on to stream_line_audio, or is given back here when the
// handshake fails.
asio::awaitable<void> upgrade_remote_audio(beast::tcp_stream stream, Request request, std::uint32_t line,
                                           std::shared_ptr<void> slot)
{
    std::string source = source_key_of(line);
    auto ws = std::make_shared<RemoteSocket>(std::move(stream));
    // The websocket stream keeps its own timeouts, so the deadline left on the TCP stream by
    // reading the request has to be lifted, or it would cut the sound off later.
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = environment::remote_head_limit();
    // Only the handshake has a limit; a viewer that listens without sending anything is not
    // dropped as idle.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    // The viewer sends nothing that matters; what it does send stays small.
    ws->read_message_max(64 * 1024);
    auto [error] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (error) {
        log_app_connection_error(error, fmt::format("[Máy xa] Line {}: bắt tay WebSocket hỏng", line));
        co_return;
    }
    co_await stream_line_audio(std::move(ws), line, std::move(source), std::move(slot));
}

void add_view_cookie(Answer& answer, const RemoteGuardVerdict& verdict)
{
    // The key is asked for only when the cookie is due, which the guard grants only after it has
    // matched the key in the query.
    if (verdict.set_view_cookie)
        answer.insert(http::field::set_cookie, view_cookie(remote_view_key()));
}

// One connection: requests in turn until one of them hands the connection over
// (the picture stream, the sound socket) or the client goes. It runs on a strand
// of its own (see accept_capped); `place` is its share of the connection caps.
asio::awaitable<void> serve_connection(tcp::socket socket, asio::ip::address peer, std::uint16_t port,
                                       [[maybe_unused]] std::shared_ptr<void> place)
{
    beast::tcp_stream stream(std::move(socket));
    // The buffer outlives each request, because a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each turn needs a new one; the limits of 16 KiB
        // for head and body go with it.
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024);
        stream.expires_after(environment::remote_head_limit());
        auto [error, count] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // The client closing the connection between requests also arrives here as an error.
        if (error) {
            log_app_connection_error(error, fmt::format("[Máy xa] Cổng {}: kết nối từ {} hỏng khi đọc yêu cầu", port, peer.to_string()));
            co_return;
        }
        Request request = parser.release();
        // Two Host headers leave open which one the guard should have judged.
        if (request.count(http::field::host) > 1) {
            auto answer = plain_answer(request, http::status::bad_request);
            answer.keep_alive(false);
            co_await send_answer(stream, std::move(answer));
            co_return;
        }
        // The target, path and query are views into the request, so they hold only until it is
        // moved or destroyed at the end of this turn.
        std::string_view target = request.target();
        auto question = target.find('?');
        std::string_view path = target.substr(0, question);
        std::string_view query = question == std::string_view::npos ? std::string_view {} : target.substr(question + 1);

        Route route = match_route(path);
        if (route.kind == RouteKind::none) {
            co_await send_answer(stream, plain_answer(request, http::status::not_found));
            if (!request.keep_alive())
                co_return;
            continue;
        }
        if (request.method() != http::verb::get) {
            auto answer = plain_answer(request, http::status::method_not_allowed);
            answer.set(http::field::allow, "GET");
            co_await send_answer(stream, std::move(answer));
            if (!request.keep_alive())
                co_return;
            continue;
        }
        // The guard runs before the line id is judged, so a client without the key gets 403 even
        // for a malformed id.
        RemoteGuardRequest asked { peer, &request.base(), query, port, route.kind == RouteKind::sound };
        auto verdict = remote_guard(asked, remote_view_key);
        if (verdict.refused) {
            co_await send_answer(stream, plain_answer(request, http::status::forbidden, std::string(remote_refused_text)));
            co_return;
        }
        if (route.kind != RouteKind::root && !route.line) {
            co_await send_answer(stream, plain_answer(request, http::status::bad_request, "Số line không hợp lệ."));
            if (!request.keep_alive())
                co_return;
            continue;
        }
        if (route.kind == RouteKind::root) {
            // The redirect target drops the query, so a key given as "/?k=..." reaches the page
            // only through the cookie added here.
            auto answer = plain_answer(request, http::status::temporary_redirect);
            answer.set(http::field::location, "/xa/1");
            add_view_cookie(answer, verdict);
            co_await send_answer(stream, std::move(answer));
        } else if (route.kind == RouteKind::page) {
            auto answer = plain_answer(request, http::status::ok, remote_viewer_page(*route.line), "text/html; charset=utf-8");
            answer.set(http::field::cache_control, "no-store");
            add_view_cookie(answer, verdict);
            co_await send_answer(stream, std::move(answer));
        } else {
            auto route_kind = route.kind == RouteKind::video ? ViewerRoute::video : ViewerRoute::sound;
            // The local slot keeps the place taken while the picture is served below; for sound it
            // is moved into the upgrade.
            auto slot = take_viewer_slot(route_kind, *route.line);
            if (!slot) {
                co_await send_answer(stream, plain_answer(request, http::status::service_unavailable, std::string(too_many_viewers_text)));
                co_return;
            }
            if (route.kind == RouteKind::sound) {
                // A plain GET of the sound route gets 426 and the connection ends, which also
                // gives the slot back.
                if (!websocket::is_upgrade(request)) {
                    auto answer = plain_answer(request, http::status::upgrade_required);
                    answer.set(http::field::upgrade, "websocket");
                    answer.set(http::field::connection, "upgrade");
                    co_await send_answer(stream, std::move(answer));
                    co_return;
                }
                // The stream and request are moved from here on, so the loop cannot go on and must
                // return.
                co_await upgrade_remote_audio(std::move(stream), std::move(request), *route.line, std::move(slot));
                co_return;
            }
            // The stream is only lent here, unlike for sound; the result tells whether the
            // connection can carry another request.
            bool kept = co_await serve_remote_video(stream, request.version(), *route.line, remote_picture_width(query));
            if (!kept)
                co_return;
        }
        if (!request.keep_alive())
            co_return;
    }
}

asio::awaitable<void> accept_viewers(tcp::acceptor acceptor, std::uint16_t port)
{
    // The lambda is no coroutine itself: it copies the port into the frame of serve_connection, so
    // a running connection does not depend on the lambda's lifetime.
    auto serve = [port](tcp::socket socket, asio::ip::address peer, std::shared_ptr<void> place) {
        return serve_connection(std::move(socket), peer, port, std::move(place));
    };
    co_await accept_capped(acceptor, take_connection_place, serve, "remote viewer");
}

} // namespace

std::optional<std::uint32_t> parse_line_id(std::string_view text)
{
    // Only one plus is dropped, so "++7" is refused.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot overflow however long the text is. "4294967295" passes and
        // "4294967296" does not.
        if (value > 0xffff'ffffULL)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t remote_picture_width(std::string_view query)
{
    auto asked = query_member(query, "w");
    // A width that does not parse counts as absent: "w=5000" gives 1920, but "w=99999999999" gives
    // 1080. "w=+300" gives 1080 too, since the query decoding turns the plus into a space.
    auto width = asked ? parse_line_id(*asked) : std::nullopt;
    if (!width)
        return 1080;
    return std::clamp<std::uint32_t>(*width, 240, 1920);
}

std::string remote_viewer_page(std::uint32_t line)
{
    std::string page(embedded_remote_page("viewer.html").value_or(""));
    // The id goes into the page as digits of a parsed number, never as the text the client sent.
    std::string id = std::to_string(line);
    // Each search resumes behind the inserted id, so replaced text is not scanned again. A missing
    // page resource yields an empty page.
    for (auto at = page.find("__ID__"); at != std::string::npos; at = page.find("__ID__", at + id.size()))
        page.replace(at, 6, id);
    return page;
}

asio::awaitable<void> run_remote_server()
{
    // Port 0 leaves remote viewing off: test runs that do not look at it keep 3090 and their log alone.
    if (environment::remote_viewing_off())
        co_return;
    std::uint16_t port = remote_port();
    tcp::acceptor acceptor(app_runtime());
    boost::system::error_code error;
    tcp::endpoint where(asio::ip::address_v4::any(), port);
    error = open_closed_on_exec(acceptor, where.protocol());
    // Each step runs only if the one before succeeded, so the log below names the first failure.
    // The address reuse option must be set before bind to count; it lets a restart bind while old
    // connections still linger.
    if (!error)
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor.bind(where, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        append_app_log(fmt::format("[Máy xa] Không mở được cổng {}: {}", port, error.message()));
        co_return;
    }
    append_app_log(fmt::format("[Máy xa] Mở http://<IP máy này>:{}/xa/1 trên máy xa", port));
    // The acceptor moves into the spawned task, which keeps the port open after this function has
    // returned.
    spawn_task(accept_viewers(std::move(acceptor), port), "remote server");
}
