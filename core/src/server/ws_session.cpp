#include "server/ws_session.hpp"

#include "base/text.hpp"
#include "commands/broadcast.hpp"
#include "commands/snapshot.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "server/access_guard.hpp"
#include "server/frame_limit_stream.hpp"
#include "server/rpc_http.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

namespace websocket = beast::websocket;
using WsStream = websocket::stream<FrameLimitStream>;

namespace {

std::atomic<std::uint64_t> next_ws_client_id { 1 };

HttpAnswer refusal(http::status status, std::string_view text) { return text_answer(status, std::string(text)); }

void handle_ws_text(const LineRef& line, bool view_only, const std::shared_ptr<WsOutbox>& outbox, std::string_view text)
{
    auto call = read_rpc_request(text);
    if (call.method.empty() || view_only)
        return;
    spawn_task(answer_ws_request(line, std::move(call), outbox));
}

void close_connection(WsStream& ws)
{
    boost::system::error_code ignored;
    ws.next_layer().next_layer().close(ignored);
}

asio::awaitable<void> read_ws_messages(WsStream& ws, LineRef line, bool view_only, std::shared_ptr<WsOutbox> outbox, std::uint64_t client_id)
{
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error)
            break;
        auto text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (ws.got_binary())
            text = to_valid_utf8(text);
        handle_ws_text(line, view_only, outbox, text);
    }
    {
        std::lock_guard guard(line->shared->clients.lock);
        auto& clients = line->shared->clients.value;
        std::erase_if(clients, [&](const WsClient& client) { return client.id == client_id; });
    }
    // What is still queued is not sent; a write in progress is cut off with the connection.
    outbox->close();
    close_connection(ws);
}

asio::awaitable<void> feed_ws_sink(std::shared_ptr<WsOutbox> outbox, WsStream& ws)
{
    for (;;) {
        auto text = co_await outbox->next();
        if (!text)
            break;
        auto [error, written] = co_await ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        if (error) {
            outbox->close();
            break;
        }
    }
    // A client that fell too far behind is dropped: its reading side ends with the connection.
    if (outbox->overflowed())
        close_connection(ws);
}

asio::awaitable<void> run_ws_session(WsStream& ws, LineRef line, bool view_only)
{
    using namespace asio::experimental::awaitable_operators;
    auto outbox = std::make_shared<WsOutbox>(co_await asio::this_coro::executor, ws_outbox_limit);
    auto client_id = next_ws_client_id.fetch_add(1);
    // Registered in the job that builds the first snapshot: broadcasts come from the line
    // thread too, so the client misses none between its snapshot and its registration.
    auto greet_and_register = [outbox, client_id](LineEngine& engine) {
        (void)outbox->put(notification_text("live.state", build_state_snapshot(engine)));
        std::lock_guard guard(engine.shared->clients.lock);
        engine.shared->clients.value.push_back(WsClient { outbox, client_id });
        return true;
    };
    (void)co_await ask_line(*line, std::move(greet_and_register)); // named first (see run_blocking)
    co_await (read_ws_messages(ws, line, view_only, outbox, client_id) && feed_ws_sink(outbox, ws));
}

asio::awaitable<void> take_over(asio::ip::tcp::socket socket, std::string early_bytes, http::fields extra_headers,
    http::request<http::empty_body> head, LineRef line, bool view_only)
{
    WsStream ws(FrameLimitStream(std::move(socket), std::move(early_bytes), ws_frame_limit));
    // The layer names itself in `Server` whatever the decorator does; the stream under it
    // takes that header out of the answer (see FrameLimitStream).
    ws.set_option(websocket::stream_base::decorator([extra = std::move(extra_headers)](websocket::response_type& response) {
        for (auto const& field : extra)
            response.insert(field.name_string(), field.value());
    }));
    // Only the opening and closing handshakes have a time limit; an open session has none.
    websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(view_only ? ws_view_only_message_limit : ws_message_limit);
    ws.write_buffer_bytes(128 * 1024);
    ws.auto_fragment(false);
    ws.text(true);
    auto [error] = co_await ws.async_accept(head, asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return;
    co_await run_ws_session(ws, std::move(line), view_only);
}

} // namespace

asio::awaitable<HttpAnswer> handle_ws_upgrade(LineRef line, const HttpRequest& request)
{
    auto const& headers = request.head.base();
    if (request.head.method() != http::verb::get)
        co_return refusal(http::status::method_not_allowed, "Request method must be `GET`");
    auto connection = first_header(headers, "connection");
    if (!connection || !is_valid_utf8(*connection) || to_lower_unicode(*connection).find("upgrade") == std::string::npos)
        co_return refusal(http::status::bad_request, "Connection header did not include 'upgrade'");
    auto upgrade = first_header(headers, "upgrade");
    if (!upgrade || !equals_ascii_case(*upgrade, "websocket"))
        co_return refusal(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    if (!first_header(headers, "sec-websocket-key"))
        co_return refusal(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    auto version = first_header(headers, "sec-websocket-version");
    if (!version || *version != "13")
        co_return refusal(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    if (request.head.version() < 11)
        co_return refusal(http::status::upgrade_required, "WebSocket request couldn't be upgraded since no upgrade state was present");

    bool view_only = is_remote_request(request.peer.address(), headers);
    HttpAnswer answer;
    answer.takeover = [line, view_only, head = request.head](asio::ip::tcp::socket socket, std::string early_bytes, http::fields extra) mutable {
        return take_over(std::move(socket), std::move(early_bytes), std::move(extra), std::move(head), std::move(line), view_only);
    };
    co_return answer;
}
