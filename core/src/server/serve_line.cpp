#include "server/serve_line.hpp"

#include "base/connection_log.hpp"
#include "base/limits.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "server/access_guard.hpp"
#include "server/connection_loops.hpp"
#include "server/file_send.hpp"
#include "server/line_routes.hpp"
#include "server/linger.hpp"
#include "server/message_budget.hpp"
#include "server/peer_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

namespace {

using asio::ip::tcp;

constexpr std::size_t header_limit = 64 * 1024;

// A connection that sends nothing must not hold its socket for ever: anyone on the
// network can open them, before the guard has seen a single header.
// The head limit is the setting FW_HTTP_IDLE_MS (default 30 s), so tests can shorten it.
std::chrono::milliseconds head_deadline()
{
    static const auto limit = millis_setting("FW_HTTP_IDLE_MS", std::chrono::seconds(30));
    return limit;
}

// How fast a transfer must go: it may start slowly, but after a grace it must have
// kept a least rate in bytes a second on average.
struct Pace {
    std::chrono::milliseconds grace;
    std::uint64_t min_rate;
};
Pace pace_setting(const char* grace_name, std::chrono::milliseconds grace, const char* rate_name)
{
    return { millis_setting(grace_name, grace), number_setting(rate_name, 1, 1u << 30).value_or(1024) };
}

// A body: FW_BODY_GRACE_MS (default 5 s), FW_BODY_MIN_RATE (default 1024); a client that
// sends a byte now and then would otherwise hold its connection for the whole body limit.
const Pace& body_pace()
{
    static const auto pace = pace_setting("FW_BODY_GRACE_MS", std::chrono::seconds(5), "FW_BODY_MIN_RATE");
    return pace;
}
// A whole body may take FW_BODY_WHOLE_MS (default 10 s) and its declared length at this
// many times the least rate: one just above the least rate must not hold its connection
// for minutes.
std::chrono::milliseconds body_whole_base()
{
    static const auto base = millis_setting("FW_BODY_WHOLE_MS", std::chrono::seconds(10));
    return base;
}
constexpr std::uint64_t body_whole_rate_factor = 64;

// An answer: FW_WRITE_GRACE_MS (default 10 s), FW_WRITE_MIN_RATE (default 1024); it may
// also stall, its client reading nothing, for no longer than the grace at a time. A
// client that asks and never reads would hold its connection, and the bytes queued for
// it, for ever.
const Pace& write_pace()
{
    static const auto pace = pace_setting("FW_WRITE_GRACE_MS", std::chrono::seconds(10), "FW_WRITE_MIN_RATE");
    return pace;
}

// A connection costs its socket and a file it may be sending.
constexpr std::size_t connection_descriptors = 2;

// The connections of a line: FW_LINE_CONNECTIONS (256), of which FW_LINE_LOOPBACK_ROOM
// (64) only for this machine, and FW_CONNECTIONS_PER_ADDRESS (32) for each other machine;
// fewer when the process has few descriptors, so that one line's connections take at
// most a quarter of what all peers may hold. The cap of an address also holds for the
// bodies being received from it, this machine's included.
const PeerLimits& connection_limits()
{
    static const auto limits = fit_peer_limits(
        peer_limits_setting("FW_LINE_CONNECTIONS", 256, "FW_LINE_LOOPBACK_ROOM", 64, "FW_CONNECTIONS_PER_ADDRESS", 32),
        peer_descriptor_allowance() / 4 / connection_descriptors);
    return limits;
}

constexpr std::string_view too_many_bodies_text = "Quá nhiều yêu cầu đang gửi cùng lúc, hãy thử lại sau.";

// The deadline of a connection is a time stamp that the connection's steps set and
// clear freely; the watcher's timer is only touched when a deadline comes earlier
// than the timer's own expiry. So a request in the usual order (head, then body, then
// the next head later) arms nothing and wakes no one.
struct Connection {
    using Clock = std::chrono::steady_clock;
    // Waiting for a request, working on one, writing its answer, lingering before its
    // close, or chosen to be closed to make room. An idle or lingering connection may be
    // chosen, and a writer by the time its client last read; a chosen one never works again.
    enum class Phase { idle, busy, writing, closing, evicted };

    Connection(tcp::socket s, PeerKind kind)
        : socket(std::move(s))
        , timer(socket.get_executor(), Clock::now() + head_deadline())
        , peer(std::move(kind))
    {
    }
    tcp::socket socket;
    asio::steady_timer timer;                              // wakes the watcher, which compares with `deadline`
    Clock::time_point deadline = Clock::time_point::max(); // none while the answer is worked on
    bool released = false;                                 // the socket was handed on or closed; the watch ends
    const PeerKind peer;
    PeerDescriptors descriptors; // its share of what all peers may hold, until it closes or is handed on
    std::atomic<Phase> phase { Phase::idle };
    std::atomic<Clock::rep> idle_since { Clock::now().time_since_epoch().count() };
    std::atomic<Clock::rep> last_progress { 0 }; // of the answer being written

    // False when the connection was chosen to be closed meanwhile.
    bool become_idle()
    {
        // A new connection keeps its accept time: connections start on several threads,
        // and a late start must not make a socket look newer than the ones accepted after it.
        // Only this connection moves itself out of busy, so the time is set before anyone can see it idle.
        if (phase == Phase::busy)
            idle_since = Clock::now().time_since_epoch().count();
        auto expected = Phase::busy;
        return phase.compare_exchange_strong(expected, Phase::idle) || expected == Phase::idle;
    }
    bool become_busy()
    {
        auto expected = Phase::idle;
        return phase.compare_exchange_strong(expected, Phase::busy);
    }
    bool claim_for_closing()
    {
        auto seen = phase.load();
        while (seen == Phase::idle || seen == Phase::writing || seen == Phase::closing)
            if (phase.compare_exchange_weak(seen, Phase::evicted))
                return true;
        return false;
    }
    bool move(Phase from, Phase to)
    {
        return phase.compare_exchange_strong(from, to);
    }
    // Since when the connection may be chosen to make room; nothing while it works.
    // Lingering ones go first, then the longest idle or stuck.
    std::optional<Clock::rep> evictable_since() const
    {
        switch (phase.load()) {
        case Phase::idle:
            return idle_since.load();
        case Phase::closing:
            return std::numeric_limits<Clock::rep>::min();
        case Phase::writing:
            // A writer counts as idle since its client last took bytes: one that stopped
            // reading goes before those that read, and none is taken while a connection idles longer.
            return last_progress.load();
        default:
            return std::nullopt;
        }
    }
    // The answer begun at `started` has gone out up to `written` bytes; its deadline follows.
    void wrote(Clock::time_point started, std::uint64_t written)
    {
        auto now = Clock::now();
        last_progress = now.time_since_epoch().count();
        auto earned = std::chrono::milliseconds(written * 1000 / write_pace().min_rate);
        arm(std::min<Clock::time_point>(now + write_pace().grace, started + write_pace().grace + earned) - now);
    }

    void arm(Clock::duration limit)
    {
        deadline = Clock::now() + limit;
        if (deadline < timer.expiry())
            timer.expires_at(deadline); // wakes the watcher, which waits again for the new time
    }
    void disarm() { deadline = Clock::time_point::max(); }
    void release()
    {
        released = true;
        timer.cancel();
    }
};

// A failed connection at the debug level, named by the line's port and its peer (the
// peers of this machine are all one to the limits, and to the log).
void log_connection_failure(const Connection& connection, std::string_view step, const boost::system::error_code& error)
{
    if (!error || !debug_logging())
        return;
    boost::system::error_code ignored;
    auto port = connection.socket.local_endpoint(ignored).port();
    auto peer = connection.peer.address ? connection.peer.address->to_string() : std::string("máy này");
    log_connection_error(error, "[Máy chủ] Cổng {}: kết nối từ {} hỏng khi {}", port, peer, step);
}

asio::awaitable<void> watch_deadline(std::shared_ptr<Connection> connection)
{
    for (;;) {
        co_await connection->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (connection->released)
            co_return;
        auto now = Connection::Clock::now();
        if (connection->deadline <= now) {
            boost::system::error_code ignored;
            connection->socket.close(ignored);
            co_return;
        }
        // Without a deadline the watcher looks again a head limit later, so the next
        // request's deadline is (almost always) later than the timer and arms nothing.
        bool none = connection->deadline == Connection::Clock::time_point::max();
        connection->timer.expires_at(none ? now + head_deadline() : connection->deadline);
    }
}

void close_on_its_loop(std::shared_ptr<Connection> connection)
{
    asio::post(connection->socket.get_executor(), [connection] {
        boost::system::error_code ignored;
        connection->socket.close(ignored);
    });
}

// The open connections of one server: counted against the line's limits, and known
// so that a stop can close the idle ones at once and let the busy ones finish first.
class ServerState {
public:
    std::atomic<bool> stopping { false };

    explicit ServerState(PeerLimits limits)
        : counts_(limits)
    {
    }

    // Counts a new connection in. When its kind of peer has no room left, the oldest
    // idle connection that holds such room is closed instead (the one waiting longest
    // for a request, usually one that never sent any). Nothing when none is idle.
    std::optional<std::uint64_t> admit(const std::shared_ptr<Connection>& connection)
    {
        std::vector<std::shared_ptr<Connection>> closing;
        std::optional<std::uint64_t> id;
        auto descriptors = PeerDescriptors::take(connection_descriptors);
        {
            std::lock_guard guard(lock_);
            for (auto room = counts_.room_for(connection->peer); room != PeerRoom::fits; room = counts_.room_for(connection->peer)) {
                auto victim = claim_oldest_idle(room, connection->peer);
                if (!victim)
                    break;
                closing.push_back(std::move(victim));
            }
            // All lines together are out of descriptors: one of this line's makes room,
            // and the newcomer takes its share while it closes.
            if (!descriptors && counts_.room_for(connection->peer) == PeerRoom::fits) {
                if (auto victim = claim_oldest_idle(PeerRoom::line_full, connection->peer)) {
                    closing.push_back(std::move(victim));
                    descriptors = PeerDescriptors::hold(connection_descriptors);
                }
            }
            if (descriptors && counts_.room_for(connection->peer) == PeerRoom::fits) {
                id = next_id_++;
                connections_[*id] = Tracked { connection, connection->peer };
                counts_.add(connection->peer);
                connection->descriptors = std::move(*descriptors);
            }
        }
        for (auto& victim : closing)
            close_on_its_loop(std::move(victim));
        return id;
    }

    // A place among the bodies being received from `address`; false when that address
    // has as many as it may.
    bool begin_body(const asio::ip::address& address)
    {
        std::lock_guard guard(lock_);
        auto& count = bodies_[address];
        if (count >= connection_limits().per_address)
            return false;
        ++count;
        return true;
    }
    void end_body(const asio::ip::address& address)
    {
        std::lock_guard guard(lock_);
        auto found = bodies_.find(address);
        if (found != bodies_.end() && --found->second == 0)
            bodies_.erase(found);
    }

    void forget(std::uint64_t id)
    {
        std::lock_guard guard(lock_);
        auto found = connections_.find(id);
        if (found == connections_.end())
            return;
        counts_.remove(found->second.peer);
        connections_.erase(found);
    }

    void stop()
    {
        stopping = true;
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard guard(lock_);
            for (auto const& [id, tracked] : connections_)
                if (auto connection = tracked.connection.lock())
                    open.push_back(std::move(connection));
        }
        for (auto& connection : open)
            asio::post(connection->socket.get_executor(), [connection] {
                if (connection->phase == Connection::Phase::idle) {
                    boost::system::error_code ignored;
                    connection->socket.close(ignored);
                }
            });
    }

private:
    struct Tracked {
        std::weak_ptr<Connection> connection;
        PeerKind peer;
    };

    static bool holds_room_for(const PeerKind& held, PeerRoom room, const PeerKind& newcomer)
    {
        switch (room) {
        case PeerRoom::address_full:
            return held.address == newcomer.address;
        case PeerRoom::remote_full:
            return held.remote;
        default:
            return true;
        }
    }

    // Under the lock: takes the chosen connection out of the counts; the caller closes it.
    std::shared_ptr<Connection> claim_oldest_idle(PeerRoom room, const PeerKind& newcomer)
    {
        for (;;) {
            std::shared_ptr<Connection> oldest;
            std::uint64_t oldest_id = 0;
            Connection::Clock::rep oldest_since = 0;
            for (auto const& [id, tracked] : connections_) {
                if (!holds_room_for(tracked.peer, room, newcomer))
                    continue;
                auto connection = tracked.connection.lock();
                if (!connection)
                    continue;
                auto since = connection->evictable_since();
                if (!since)
                    continue;
                if (!oldest || *since < oldest_since) {
                    oldest = std::move(connection);
                    oldest_id = id;
                    oldest_since = *since;
                }
            }
            if (!oldest)
                return nullptr;
            // It may have started on a request since the look; then look again.
            if (!oldest->claim_for_closing())
                continue;
            counts_.remove(connections_[oldest_id].peer);
            connections_.erase(oldest_id);
            return oldest;
        }
    }

    std::mutex lock_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Tracked> connections_;
    std::map<asio::ip::address, std::size_t> bodies_;
    PeerCounts counts_;
};

// A body being received, counted against its address while it comes in.
class BodyTurn {
public:
    // Every loopback address is this machine, so one address for the cap.
    static std::optional<BodyTurn> take(std::shared_ptr<ServerState> state, const asio::ip::address& peer)
    {
        auto address = peer_kind_of(peer).address.value_or(asio::ip::address(asio::ip::address_v4::loopback()));
        if (!state->begin_body(address))
            return std::nullopt;
        return BodyTurn(std::move(state), address);
    }
    BodyTurn(BodyTurn&& other) noexcept = default;
    BodyTurn& operator=(BodyTurn&& other) = delete;
    ~BodyTurn()
    {
        if (state_)
            state_->end_body(address_);
    }

private:
    BodyTurn(std::shared_ptr<ServerState> state, asio::ip::address address)
        : state_(std::move(state))
        , address_(address)
    {
    }
    std::shared_ptr<ServerState> state_;
    asio::ip::address address_;
};

bool status_has_body(http::status status)
{
    auto code = static_cast<unsigned>(status);
    return code >= 200 && code != 204 && code != 304;
}

// Writes the answer within the write limit. False when the connection failed, was
// closed at the limit, or was chosen to make room meanwhile.
asio::awaitable<bool> write_answer(Connection& connection, HttpAnswer& answer, unsigned version, bool keep_alive, bool head_only)
{
    auto& socket = connection.socket;
    bool with_body = status_has_body(answer.status) && !head_only;
    auto const* file = answer.file ? &*answer.file : nullptr;
    bool sent_from_file = with_body && file && !file->bytes;
    // Bytes in memory go out with the header in one write, so that a small answer is
    // never two segments, the second waiting for the client's acknowledgement.
    std::string_view held = answer.body;
    if (file && file->bytes)
        held = std::string_view(*file->bytes).substr(static_cast<std::size_t>(file->offset), static_cast<std::size_t>(file->length));
    http::response<http::span_body<const char>> response(http::response_header<>(std::move(answer.headers)));
    response.result(answer.status);
    response.version(version);
    response.keep_alive(keep_alive);
    if (status_has_body(answer.status))
        response.content_length(answer.body_size());
    if (with_body && !sent_from_file)
        response.body() = { held.data(), held.size() };
    if (!connection.move(Connection::Phase::busy, Connection::Phase::writing))
        co_return false;
    auto started = Connection::Clock::now();
    std::uint64_t written = 0;
    auto progress = [&connection, started, &written](std::uint64_t more) {
        written += more;
        connection.wrote(started, written);
    };
    progress(0);
    http::response_serializer<http::span_body<const char>> serializer(response);
    bool sent = true;
    // The serializer gives the header and a body in memory to one write, as much as the socket takes.
    bool header_only = !with_body || sent_from_file;
    while (sent && !serializer.is_done() && !(header_only && serializer.is_header_done())) {
        auto [error, count] = co_await http::async_write_some(socket, serializer, asio::as_tuple(asio::use_awaitable));
        log_connection_failure(connection, "gửi câu trả lời", error);
        sent = !error;
        progress(count);
    }
    if (sent && sent_from_file)
        sent = co_await send_file_range(socket, *file->descriptor, file->offset, file->length, progress);
    connection.disarm();
    co_return connection.move(Connection::Phase::writing, Connection::Phase::busy) && sent;
}

// A request the parser could not take gets a plain refusal, and the connection ends.
asio::awaitable<void> refuse_unreadable(Connection& connection, boost::system::error_code error)
{
    auto answer = refusal_answer(error == http::error::header_limit ? http::status::request_header_fields_too_large : http::status::bad_request);
    (void)co_await write_answer(connection, answer, 11, false, false); // the connection ends after it, sent or not
}

// The parser's own verdicts on what the client sent (a bad chunk size, say) earn a 400;
// a connection that ended or failed under the body does not.
bool malformed_request(const boost::system::error_code& error)
{
    return error.category() == http::make_error_code(http::error::bad_target).category() && error != http::error::end_of_stream
        && error != http::error::partial_message;
}

bool wants_continue(const http::request<http::empty_body>& head)
{
    auto expect = first_header(head.base(), http::field::expect);
    return expect && equals_ascii_case(*expect, "100-continue");
}

enum class BodyOutcome { read, too_large, malformed, broken };

// When a body that has `received` bytes so far, after starting at `started`, falls
// below the least rate, or reaches the limit for a whole body of its declared length
// (of what came so far, for a body that declares none).
Connection::Clock::time_point body_due(Connection::Clock::time_point started, std::uint64_t received, std::uint64_t declared)
{
    auto earned = std::chrono::milliseconds(received * 1000 / body_pace().min_rate);
    auto whole = body_whole_base() + std::chrono::milliseconds(std::max(declared, received) * 1000 / (body_pace().min_rate * body_whole_rate_factor));
    return started + std::min<Connection::Clock::duration>(body_pace().grace + earned, whole);
}

// Reads the body of the request whose head `head_parser` holds, within the route's
// limit, after sending "100 Continue" when the client waits for it. A body that
// can grow large first takes its share of the memory budget into `share`.
asio::awaitable<BodyOutcome> read_body(Connection& connection, beast::flat_buffer& buffer,
    http::request_parser<http::empty_body>& head_parser, std::uint64_t limit, HttpRequest& request, BudgetShare& share)
{
    auto content_length = head_parser.content_length();
    if (content_length && *content_length > limit)
        co_return BodyOutcome::too_large;
    if (content_length && *content_length > large_message_size) {
        share = co_await message_budget().take(*content_length);
        if (!share)
            co_return BodyOutcome::too_large;
    }
    auto& socket = connection.socket;
    if (wants_continue(request.head)) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(go_on), asio::as_tuple(asio::use_awaitable));
        if (error) {
            log_connection_failure(connection, "gửi \"100 Continue\"", error);
            co_return BodyOutcome::broken;
        }
    }
    http::request_parser<http::string_body> body_parser(std::move(head_parser));
    body_parser.body_limit(limit);
    auto started = Connection::Clock::now();
    std::uint64_t received = 0;
    while (!body_parser.is_done()) {
        // A chunked body says nothing of its size up front; it takes the route's limit once it is large.
        if (!share && body_parser.get().body().size() > large_message_size) {
            share = co_await message_budget().take(limit);
            if (!share)
                co_return BodyOutcome::too_large;
            // The wait is no time the client took: its rate counts from here.
            started = Connection::Clock::now();
            received = 0;
        }
        connection.arm(body_due(started, received, content_length.value_or(0)) - Connection::Clock::now());
        auto [body_error, count] = co_await http::async_read_some(socket, buffer, body_parser, asio::as_tuple(asio::use_awaitable));
        connection.disarm();
        received += count;
        if (body_error == http::error::body_limit)
            co_return BodyOutcome::too_large;
        if (malformed_request(body_error))
            co_return BodyOutcome::malformed;
        if (body_error) {
            log_connection_failure(connection, "nhận thân yêu cầu", body_error);
            co_return BodyOutcome::broken;
        }
    }
    request.body = std::move(body_parser.get().body());
    co_return BodyOutcome::read;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, std::uint64_t connection_id, LineRef line,
    std::shared_ptr<const Router> router, std::shared_ptr<ServerState> state)
{
    auto& socket = connection->socket;
    boost::system::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    beast::flat_buffer buffer;
    for (;;) {
        if (state->stopping)
            break;
        if (!connection->become_idle())
            break;
        http::request_parser<http::empty_body> head_parser;
        head_parser.header_limit(header_limit);
        head_parser.body_limit(boost::none); // each route sets its own below
        connection->arm(head_deadline());
        auto [read_error, read] = co_await http::async_read_header(socket, buffer, head_parser, asio::as_tuple(asio::use_awaitable));
        connection->disarm();
        // Chosen to make room while its request came in: it was idle when chosen.
        if (!connection->become_busy())
            break;
        if (read_error) {
            if (malformed_request(read_error))
                co_await refuse_unreadable(*connection, read_error);
            else
                log_connection_failure(*connection, "đọc yêu cầu", read_error);
            break;
        }

        BudgetShare share; // given back after the request is gone
        HttpRequest request;
        request.head = head_parser.get();
        request.peer = peer;
        std::string_view target = request.head.target();
        // Two Host headers leave open which one the guard should have judged.
        if (target.empty() || target.front() != '/' || request.head.count(http::field::host) > 1) {
            co_await refuse_unreadable(*connection, http::error::bad_target);
            break;
        }
        auto question = target.find('?');
        request.path = std::string(target.substr(0, question));
        request.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
        auto content_length = head_parser.content_length();
        bool body_pending = content_length ? *content_length > 0 : head_parser.chunked();
        bool must_close = false;
        bool head_only = request.head.method() == http::verb::head;

        HttpAnswer answer;
        auto verdict = access_guard(*line, request);
        if (verdict.refusal) {
            answer = std::move(*verdict.refusal);
            must_close = body_pending;
        } else {
            auto choice = router->choose(request.head.method(), request.path);
            if (choice.refusal) {
                answer = std::move(*choice.refusal);
                must_close = body_pending;
            } else {
                bool refused = false;
                // One peer's bodies take its share of the line only; the rest are refused at
                // once. A body that came whole with its head waits for nothing and takes no share.
                bool body_here = content_length && buffer.size() >= *content_length;
                auto turn = body_pending && !body_here ? BodyTurn::take(state, peer.address()) : std::nullopt;
                if (body_pending && !body_here && !turn) {
                    answer = text_answer(http::status::service_unavailable, std::string(too_many_bodies_text));
                    must_close = refused = true;
                } else if (body_pending) {
                    auto body = co_await read_body(*connection, buffer, head_parser, choice.route->body_limit, request, share);
                    turn.reset();
                    if (body == BodyOutcome::broken)
                        break; // the connection broke before or in the middle of the body
                    if (body == BodyOutcome::malformed) {
                        co_await refuse_unreadable(*connection, http::error::bad_chunk);
                        break;
                    }
                    if (body == BodyOutcome::too_large) {
                        answer = choice.route->too_large ? choice.route->too_large() : refusal_answer(http::status::payload_too_large);
                        must_close = refused = true;
                    }
                }
                if (!refused) {
                    try {
                        answer = co_await choice.route->handler(request, choice.match);
                    } catch (...) {
                        auto text = fault_text(std::current_exception());
                        log_line("warn", fmt::format("[LỖI] Máy chủ Line {}: một yêu cầu hỏng: {}", line->id, text));
                        answer = refusal_answer(http::status::internal_server_error);
                    }
                }
            }
            if (verdict.set_view_cookie)
                add_view_cookie(answer, view_key());
        }

        if (answer.takeover) {
            connection->release();
            state->forget(connection_id);
            connection->descriptors.reset(); // the session holds its own
            auto early = beast::buffers_to_string(buffer.data());
            co_await answer.takeover(std::move(socket), std::move(early), std::move(answer.headers));
            co_return;
        }
        bool keep_alive = request.head.keep_alive() && !must_close && !state->stopping;
        if (!co_await write_answer(*connection, answer, request.head.version(), keep_alive, head_only) || !keep_alive)
            break;
    }
    boost::system::error_code ignored;
    // A lingering connection is the first to go when room is needed; a chosen one is already closed.
    if (connection->move(Connection::Phase::busy, Connection::Phase::closing)
        || connection->move(Connection::Phase::idle, Connection::Phase::closing)) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await linger_and_drain(socket);
    }
    connection->release();
    state->forget(connection_id);
    socket.close(ignored);
}

// A failed accept turns clients away (the process is out of descriptors, say), so it is
// a warning; it comes again after every pause while the cause lasts, so one line a
// minute at most tells of it, with how many failed since the line before.
class AcceptFailureLog {
public:
    void failed(std::uint16_t port, const boost::system::error_code& error)
    {
        auto now = std::chrono::steady_clock::now();
        if (logged_ && now - last_ < gap) {
            ++unlogged_;
            return;
        }
        auto since = unlogged_ > 0 ? fmt::format(" (thêm {} lần từ lần báo trước)", unlogged_) : std::string();
        log_line("warn", fmt::format("[Máy chủ] Cổng {}: không nhận được kết nối mới: {}{}", port, error.message(), since));
        logged_ = true;
        last_ = now;
        unlogged_ = 0;
    }

private:
    static constexpr auto gap = std::chrono::minutes(1);
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t unlogged_ = 0;
};

asio::awaitable<void> accept_loop(tcp::acceptor& listener, LineRef line, std::shared_ptr<const Router> router,
    std::shared_ptr<ServerState> state)
{
    AcceptFailureLog failures;
    for (;;) {
        auto [error, socket] = co_await listener.async_accept(next_connection_executor(), asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            co_return;
        if (error) {
            boost::system::error_code unknown;
            failures.failed(listener.local_endpoint(unknown).port(), error);
            // Out of descriptors and the like: give the system a moment instead of spinning.
            asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error);
        if (peer_error) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), peer_kind_of(peer.address()));
        auto id = state->admit(connection);
        if (!id) {
            boost::system::error_code ignored;
            connection->socket.close(ignored);
            continue;
        }
        // Answers and WebSocket frames go out whole in one write each; waiting to merge
        // them with later bytes only holds them behind the client's delayed acknowledgement.
        boost::system::error_code ignored;
        connection->socket.set_option(tcp::no_delay(true), ignored);
        auto executor = connection->socket.get_executor();
        asio::co_spawn(executor, watch_deadline(connection), log_task_fault);
        asio::co_spawn(executor, serve_connection(std::move(connection), *id, line, router, state), log_task_fault);
    }
}

} // namespace

asio::awaitable<void> serve_line(tcp::acceptor listener, LineRef line, ReplyReceiver<Signal> stop)
{
    using namespace asio::experimental::awaitable_operators;
    auto router = std::make_shared<const Router>(make_line_router(line));
    auto state = std::make_shared<ServerState>(connection_limits());
    co_await (accept_loop(listener, line, router, state) || stop.wait());
    boost::system::error_code ignored;
    listener.close(ignored);
    state->stop();
}
