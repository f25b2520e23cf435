#include "server/ws_session.hpp"

#include "base/connection_log.hpp"
#include "base/limits.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "commands/broadcast.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "server/access_guard.hpp"
#include "server/connection_loops.hpp"
#include "server/frame_limit_stream.hpp"
#include "server/linger.hpp"
#include "server/message_budget.hpp"
#include "server/peer_limits.hpp"
#include "server/rpc_http.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace websocket = beast::websocket;
using WsStream = websocket::stream<FrameLimitStream>;

namespace {

std::atomic<std::uint64_t> next_ws_client_id { 1 };

constexpr std::string_view too_many_sessions_text = "Quá nhiều kết nối, hãy thử lại sau.";

// An upgraded session leaves the connection limits of the line; these count it instead,
// and an open session costs a descriptor for as long as the client likes.
// FW_WS_SESSIONS (1024) a line, FW_WS_LOOPBACK_ROOM (128) of them only for this machine,
// FW_WS_SESSIONS_PER_ADDRESS (64) for each other machine; fewer when the process has few
// descriptors, so that one line's sessions take at most a quarter of what all peers may hold.
const PeerLimits& session_limits()
{
    static const auto limits = fit_peer_limits(
        peer_limits_setting("FW_WS_SESSIONS", 1024, "FW_WS_LOOPBACK_ROOM", 128, "FW_WS_SESSIONS_PER_ADDRESS", 64),
        peer_descriptor_allowance() / 4);
    return limits;
}

// What a write may take before the client counts as gone: FW_WS_WRITE_LIMIT_MS (30 s).
std::chrono::milliseconds ws_write_limit()
{
    static const auto limit = millis_setting("FW_WS_WRITE_LIMIT_MS", std::chrono::seconds(30));
    return limit;
}

// The sessions of every line, by line id.
class SessionCounts {
public:
    bool take(std::uint32_t line_id, const PeerKind& peer)
    {
        std::lock_guard guard(lock_);
        auto& counts = lines_.try_emplace(line_id, session_limits()).first->second;
        if (counts.room_for(peer) != PeerRoom::fits)
            return false;
        counts.add(peer);
        return true;
    }
    void give_back(std::uint32_t line_id, const PeerKind& peer)
    {
        std::lock_guard guard(lock_);
        auto found = lines_.find(line_id);
        if (found == lines_.end())
            return;
        found->second.remove(peer);
        if (found->second.total() == 0)
            lines_.erase(found);
    }

private:
    std::mutex lock_;
    std::map<std::uint32_t, PeerCounts> lines_;
};

SessionCounts& session_counts()
{
    static SessionCounts counts;
    return counts;
}

// One session's place in the counts, held from the upgrade to the session's end.
class SessionSlot {
public:
    SessionSlot(std::uint32_t line_id, PeerKind peer)
        : line_id_(line_id)
        , peer_(std::move(peer))
        , descriptor_(PeerDescriptors::hold(1)) // the connection's own, which it gives up for the session
    {
    }
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;
    ~SessionSlot() { session_counts().give_back(line_id_, peer_); }

private:
    std::uint32_t line_id_;
    PeerKind peer_;
    PeerDescriptors descriptor_;
};

std::shared_ptr<SessionSlot> take_session_slot(std::uint32_t line_id, PeerKind peer)
{
    if (!session_counts().take(line_id, peer))
        return nullptr;
    return std::make_shared<SessionSlot>(line_id, std::move(peer));
}

HttpAnswer refusal(http::status status, std::string_view text) { return text_answer(status, std::string(text)); }

void handle_ws_text(const LineRef& line, bool view_only, const std::shared_ptr<WsOutbox>& outbox, std::string_view text,
    const asio::any_io_executor& session)
{
    auto call = read_rpc_request(text);
    if (call.method.empty() || view_only)
        return;
    // On the session's own single-threaded loop, so that a client's calls reach the line
    // in the order it sent them; on the shared runtime they would race one another there.
    asio::co_spawn(session, answer_ws_request(line, std::move(call), outbox), log_task_fault);
}

void close_connection(WsStream& ws)
{
    boost::system::error_code ignored;
    ws.next_layer().next_layer().close(ignored);
}

// A failed session at the debug level, named by the line's port.
void log_session_failure(WsStream& ws, std::string_view step, const boost::system::error_code& error)
{
    if (!error || !debug_logging())
        return;
    boost::system::error_code ignored;
    auto port = ws.next_layer().next_layer().local_endpoint(ignored).port();
    log_connection_error(error, "[WebSocket] Cổng {}: phiên hỏng khi {}", port, step);
}

// A frame over its limit fails the read at its header (see FrameLimitStream), and the
// layer then sends no close of its own: the client is told 1009, as for a message over
// its limit, and has a moment to read it while the rest of its frame still comes in.
asio::awaitable<void> close_on_oversize_frame(WsStream& ws)
{
    auto [error, written] = co_await ws.next_layer().async_write_close(websocket::close_code::too_big, asio::as_tuple(asio::use_awaitable));
    if (error) {
        log_session_failure(ws, "gửi lời đóng", error);
        co_return;
    }
    auto& socket = ws.next_layer().next_layer();
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_await linger_and_drain(socket);
}

// Reads one whole message into `buffer`. Once it grows large it takes a share of the
// memory budget for as much as a message may hold; without one it ends unread, with
// `no_memory`.
asio::awaitable<boost::system::error_code> read_ws_message(WsStream& ws, beast::flat_buffer& buffer, BudgetShare& share)
{
    constexpr std::size_t step = 64 * 1024;
    do {
        if (!share && buffer.size() >= large_message_size) {
            share = co_await message_budget().take(ws.read_message_max());
            if (!share)
                co_return asio::error::no_memory;
        }
        auto [error, count] = co_await ws.async_read_some(buffer, step, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return error;
    } while (!ws.is_message_done());
    co_return boost::system::error_code {};
}

asio::awaitable<void> read_ws_messages(WsStream& ws, LineRef line, bool view_only, std::shared_ptr<WsOutbox> outbox, std::uint64_t client_id)
{
    beast::flat_buffer buffer;
    for (;;) {
        BudgetShare share; // given back once the message and its room are gone
        auto error = co_await read_ws_message(ws, buffer, share);
        if (error == asio::error::no_memory) {
            // Refused for want of memory: the same close as for a message over its limit.
            // Nothing more is queued for the client once its close is on its way.
            outbox->close();
            auto [closed] = co_await ws.async_close(websocket::close_code::too_big, asio::as_tuple(asio::use_awaitable));
            (void)closed; // the session ends whether or not the client answers the close
            break;
        }
        if (error == asio::error::message_size) {
            outbox->close();
            co_await close_on_oversize_frame(ws);
            break;
        }
        if (error) {
            log_session_failure(ws, "đọc tin", error);
            break;
        }
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (ws.got_binary())
            handle_ws_text(line, view_only, outbox, to_valid_utf8(text), ws.get_executor());
        else
            handle_ws_text(line, view_only, outbox, text, ws.get_executor());
        buffer.consume(buffer.size());
        // A large message leaves its room behind in the buffer; later ones start small again.
        if (share)
            buffer.shrink_to_fit();
    }
    line->shared->clients.remove({ client_id });
    // What is still queued is not sent; a write in progress is cut off with the connection.
    outbox->close();
    close_connection(ws);
}

// The header of an unmasked, unfragmented text frame of `size` bytes, as a server sends it.
struct TextFrameHead {
    std::array<unsigned char, 10> bytes {};
    std::size_t size = 0;
};

TextFrameHead text_frame_head(std::size_t size)
{
    TextFrameHead head;
    head.bytes[0] = 0x81; // FIN, text
    if (size < 126) {
        head.bytes[1] = static_cast<unsigned char>(size);
        head.size = 2;
    } else if (size <= 0xFFFF) {
        head.bytes[1] = 126;
        head.bytes[2] = static_cast<unsigned char>(size >> 8);
        head.bytes[3] = static_cast<unsigned char>(size);
        head.size = 4;
    } else {
        head.bytes[1] = 127;
        for (std::size_t i = 0; i < 8; ++i)
            head.bytes[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
        head.size = 10;
    }
    return head;
}

// What one write may take from the queue; the rest waits in it, under its bound.
inline constexpr std::size_t ws_batch_bytes = 256 * 1024;

// A client that takes no write within the limit is not reading; it is dropped like one
// whose queue overflowed, and its reading side ends with the connection. A page is
// written to for every broadcast, so the limit is kept without a timer for each write:
// the watch is set by a write when it rests, and when it goes off it looks at the write
// in progress. One that began a limit ago ends the connection; a later one sets the
// watch again for its own limit; none lets the watch rest.
class WriteWatch {
public:
    WriteWatch(WsStream& ws, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>(ws, limit))
    {
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;
    ~WriteWatch()
    {
        // A watch that has just gone off may still be queued; it finds the writer gone.
        state_->ended = true;
        state_->timer.cancel();
    }

    void started()
    {
        state_->writing = true;
        state_->started_at = Clock::now();
        if (!state_->set)
            set(state_, state_->started_at + state_->limit);
    }
    void finished() { state_->writing = false; }

private:
    using Clock = asio::steady_timer::clock_type;
    struct State {
        State(WsStream& ws, std::chrono::milliseconds limit)
            : ws(ws)
            , limit(limit)
            , timer(ws.get_executor())
        {
        }
        WsStream& ws;
        std::chrono::milliseconds limit;
        asio::steady_timer timer;
        Clock::time_point started_at;
        bool writing = false;
        bool set = false;
        bool ended = false;
    };

    static void set(const std::shared_ptr<State>& state, Clock::time_point at)
    {
        state->set = true;
        state->timer.expires_at(at);
        state->timer.async_wait([state](boost::system::error_code error) {
            if (state->ended)
                return;
            state->set = false;
            if (error || !state->writing)
                return;
            auto due = state->started_at + state->limit;
            if (Clock::now() >= due)
                close_connection(state->ws);
            else
                set(state, due);
        });
    }

    std::shared_ptr<State> state_;
};

asio::awaitable<void> feed_ws_sink(std::shared_ptr<WsOutbox> outbox, WsStream& ws)
{
    WriteWatch watch(ws, ws_write_limit());
    // Every text waiting goes out as its own frame, all of them in one write.
    std::vector<SharedText> batch;
    std::vector<TextFrameHead> heads;
    std::vector<asio::const_buffer> pieces;
    for (;;) {
        batch.clear();
        if (!co_await outbox->next_batch(batch, ws_batch_bytes))
            break;
        heads.clear();
        pieces.clear();
        // Every head first: pieces point into the vector, which must not move after.
        for (auto const& text : batch)
            heads.push_back(text_frame_head(text->size()));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            pieces.emplace_back(heads[i].bytes.data(), heads[i].size);
            pieces.emplace_back(batch[i]->data(), batch[i]->size());
        }
        watch.started();
        auto [error, written] = co_await ws.next_layer().async_write_frames(pieces, asio::as_tuple(asio::use_awaitable));
        watch.finished();
        if (error) {
            log_session_failure(ws, "gửi tin", error);
            outbox->close();
            break;
        }
    }
}

// A client that fell too far behind is dropped at once, even while its writer waits on its socket.
asio::awaitable<void> drop_when_behind(std::shared_ptr<WsOutbox> outbox, WsStream& ws)
{
    // Awaited on a line of its own: as the condition of the `if`, g++ 12 builds a session that never reads.
    auto behind = co_await outbox->closing();
    if (behind)
        close_connection(ws);
}

asio::awaitable<void> run_ws_session(WsStream& ws, LineRef line, bool view_only)
{
    using namespace asio::experimental::awaitable_operators;
    auto outbox = std::make_shared<WsOutbox>(co_await asio::this_coro::executor, ws_outbox_limit);
    auto client_id = next_ws_client_id.fetch_add(1);
    auto delivery = loop_delivery(co_await asio::this_coro::executor);
    // Registered in the job that builds the first snapshot: broadcasts come from the line
    // thread too, so the client misses none between its snapshot and its registration.
    auto greet_and_register = [outbox, client_id, delivery](LineEngine& engine) {
        (void)outbox->put(line_state_notification(engine)); // a fresh outbox takes it; closed, nobody reads it
        engine.shared->clients.add(WsClient { outbox, client_id, delivery });
        return true;
    };
    // A stopped line registers no one: the session would get neither its first state nor
    // any broadcast, so it ends with the line. Awaited on a line of its own (see drop_when_behind).
    auto registered = co_await ask_line(*line, std::move(greet_and_register)); // named first (see run_blocking)
    if (!registered)
        co_return;
    // Named first: g++ 12 mishandles a temporary awaitable of the inner pair (see run_blocking).
    auto reader_and_writer = read_ws_messages(ws, line, view_only, outbox, client_id) && feed_ws_sink(outbox, ws);
    auto whole_session = std::move(reader_and_writer) && drop_when_behind(outbox, ws);
    co_await std::move(whole_session);
}

asio::awaitable<void> open_session(asio::ip::tcp::socket socket, std::string early_bytes, http::fields extra_headers,
    http::request<http::empty_body> head, LineRef line, bool view_only, [[maybe_unused]] std::shared_ptr<SessionSlot> slot,
    [[maybe_unused]] std::unique_ptr<PageLoopPlace> place)
{
    // `slot` counts the session, and `place` its loop, for as long as this runs.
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
    if (error) {
        log_session_failure(ws, "bắt tay", error);
        co_return;
    }
    co_await run_ws_session(ws, std::move(line), view_only);
}

// The connection, handed from the loop that accepted it to `loop`; none when the
// socket cannot be moved (it is closed then).
std::optional<asio::ip::tcp::socket> onto_loop(asio::ip::tcp::socket socket, const asio::any_io_executor& loop)
{
    if (socket.get_executor() == loop)
        return socket;
    boost::system::error_code error;
    auto protocol = socket.local_endpoint(error).protocol();
    if (error)
        return std::nullopt;
    auto handle = socket.release(error);
    if (error)
        return std::nullopt;
    asio::ip::tcp::socket moved(loop);
    moved.assign(protocol, handle, error);
    if (error) {
        ::close(handle);
        return std::nullopt;
    }
    return moved;
}

asio::awaitable<void> take_over(asio::ip::tcp::socket socket, std::string early_bytes, http::fields extra_headers,
    http::request<http::empty_body> head, LineRef line, bool view_only, std::shared_ptr<SessionSlot> slot)
{
    auto place = take_page_loop(line->id);
    auto loop = place->executor();
    auto moved = onto_loop(std::move(socket), loop);
    if (!moved)
        co_return;
    co_await asio::co_spawn(loop,
        open_session(std::move(*moved), std::move(early_bytes), std::move(extra_headers), std::move(head), std::move(line), view_only,
            std::move(slot), std::move(place)),
        asio::use_awaitable);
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
    auto slot = take_session_slot(line->id, peer_kind_of(request.peer.address(), view_only));
    if (!slot)
        co_return refusal(http::status::service_unavailable, too_many_sessions_text);
    HttpAnswer answer;
    answer.takeover = [line, view_only, head = request.head, slot = std::move(slot)](
                          asio::ip::tcp::socket socket, std::string early_bytes, http::fields extra) mutable {
        return take_over(std::move(socket), std::move(early_bytes), std::move(extra), std::move(head), std::move(line), view_only, std::move(slot));
    };
    co_return answer;
}
