#pragma once
// The push connection over one kind of socket: its session, the reader, the
// heartbeat ticker, the loop, and the connect steps up to entering the room.
// Included only by the units that pick the socket (push_plain.cpp, push_tls.cpp).
#include "base/connection_log.hpp"
#include "base/task.hpp"
#include "tiktok/gunzip.hpp"
#include "tiktok/push_batch.hpp"
#include "tiktok/push_steps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace push_steps {

using namespace webcast;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::size_t message_limit = 16u * 1024 * 1024; // one WebSocket message
inline constexpr std::chrono::seconds close_limit { 5 };         // the closing handshake

using Strand = asio::strand<asio::any_io_executor>;

// What the reader and the heartbeat ticker hand to the loop, one at a time.
struct Inbound {
    enum class Kind { Tick, Binary, Ended } kind;
    std::string bytes;
};
using Inbox = asio::experimental::channel<void(boost::system::error_code, Inbound)>;

// Everything of one push connection. The connect steps, the loop, its reader and its
// ticker all run on `strand`, so none of this needs a lock; only `cancelled` is read
// from other threads.
template<class Socket>
struct PushSession {
    // `socket_needs` owns what `socket_args` refer to (the TLS context) and outlives the socket.
    template<class... SocketArgs>
    PushSession(Strand executor, std::shared_ptr<void> socket_needs, SocketArgs&... socket_args)
        : strand(executor)
        , needs(std::move(socket_needs))
        , socket(executor, socket_args...)
        , resolver(executor)
        , guard(executor)
        , ticker(executor)
        , inbox(executor, 1)
    {
    }

    // Ends every operation under way: reads, writes, waits and the resolver.
    void shut()
    {
        resolver.cancel();
        guard.cancel();
        ticker.cancel();
        inbox.close();
        beast::get_lowest_layer(socket).close();
    }

    Strand strand;
    std::shared_ptr<void> needs;
    Socket socket;
    tcp::resolver resolver;
    asio::steady_timer guard;
    asio::steady_timer ticker;
    Inbox inbox;
    asio::cancellation_signal cancel_signal;
    std::atomic<bool> cancelled { false };
    bool timed_out = false;
};

template<class Socket>
asio::awaitable<void> read_messages(std::shared_ptr<PushSession<Socket>> session)
{
    for (;;) {
        beast::flat_buffer buffer;
        auto [error, size] = co_await session->socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
            log_connection_error(error, "[TikTok] Kết nối live hỏng khi nhận tin");
            Inbound ended { Inbound::Kind::Ended, {} };
            co_await session->inbox.async_send(boost::system::error_code {}, std::move(ended), asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        if (!session->socket.got_binary())
            continue; // text messages mean nothing here
        Inbound message { Inbound::Kind::Binary, beast::buffers_to_string(buffer.data()) };
        auto [closed] = co_await session->inbox.async_send(boost::system::error_code {}, std::move(message), asio::as_tuple(asio::use_awaitable));
        if (closed)
            co_return;
    }
}

// Missed ticks are not skipped: while the loop is busy they queue up and follow at once.
template<class Socket>
asio::awaitable<void> tick_heartbeats(std::shared_ptr<PushSession<Socket>> session, std::chrono::milliseconds period)
{
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        session->ticker.expires_at(next);
        auto [error] = co_await session->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        next += period;
        Inbound tick { Inbound::Kind::Tick, {} };
        auto [closed] = co_await session->inbox.async_send(boost::system::error_code {}, std::move(tick), asio::as_tuple(asio::use_awaitable));
        if (closed)
            co_return;
    }
}

template<class Socket>
asio::awaitable<bool> send_frame(PushSession<Socket>& session, const std::string& frame)
{
    auto [error, written] = co_await session.socket.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    log_connection_error(error, "[TikTok] Kết nối live hỏng khi gửi tin");
    co_return !error;
}

enum class FrameOutcome { Go, LiveEnded, Cancelled, LineGone };

template<class Socket>
asio::awaitable<FrameOutcome> handle_push_frame(PushSession<Socket>& session, const std::string& bytes, std::uint64_t generation,
    const LiveEventSender& events)
{
    auto frame = decode_push_frame(bytes);
    if (!frame || frame->payload_encoding != "pb" || frame->payload.empty())
        co_return FrameOutcome::Go;
    std::string inflated;
    auto payload = gunzip_view(frame->payload, inflated);
    if (!payload)
        co_return FrameOutcome::Go;
    auto fetch = decode_fetch_result(*payload);
    if (!fetch)
        co_return FrameOutcome::Go;
    if (fetch->need_ack && frame->log_id != 0 && !fetch->internal_ext.empty()) {
        std::string ack = encode_push_frame("ack", fetch->internal_ext, frame->log_id);
        co_await send_frame(session, ack); // a failed ack is let go
        if (session.cancelled)
            co_return FrameOutcome::Cancelled;
    }
    auto outcome = co_await decode_push_events(fetch->messages, generation, events);
    if (session.cancelled)
        co_return FrameOutcome::Cancelled;
    if (outcome == BatchOutcome::line_gone)
        co_return FrameOutcome::LineGone;
    co_return outcome == BatchOutcome::live_ended ? FrameOutcome::LiveEnded : FrameOutcome::Go;
}

// Takes heartbeat ticks and messages one at a time until the connection ends, the
// live ends or the loop is cancelled (then `session.cancelled` is set).
template<class Socket>
asio::awaitable<void> serve_connection(PushSession<Socket>& session, const LiveEventSender& events, std::uint64_t generation,
    std::uint64_t room_id)
{
    std::uint64_t heartbeat_number = 1;
    for (;;) {
        auto [error, item] = co_await session.inbox.async_receive(asio::as_tuple(asio::use_awaitable));
        if (session.cancelled || error || item.kind == Inbound::Kind::Ended)
            co_return;
        if (item.kind == Inbound::Kind::Tick) {
            auto frame = encode_push_frame("hb", encode_heartbeat(room_id, heartbeat_number), 0);
            ++heartbeat_number;
            if (!co_await send_frame(session, frame) || session.cancelled)
                co_return;
            continue;
        }
        auto outcome = co_await handle_push_frame(session, item.bytes, generation, events);
        if (outcome == FrameOutcome::Cancelled || outcome == FrameOutcome::LineGone)
            co_return;
        if (outcome == FrameOutcome::LiveEnded) {
            // A close frame, then wait for the server's answer, but not for ever.
            session.socket.set_option(websocket::stream_base::timeout { close_limit, websocket::stream_base::none(), false });
            co_await session.socket.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
    }
}

// Owns the connection from the moment the room was entered. It never reconnects, and
// every ending but a cancel sends exactly one `Disconnected`.
template<class Socket>
asio::awaitable<void> run_push_loop(std::shared_ptr<PushSession<Socket>> session, LiveEventSender events, std::uint64_t generation,
    std::uint64_t room_id, bool ended_at_start, std::chrono::milliseconds heartbeat_interval, std::stop_token stop,
    std::shared_ptr<PushLoopGate> gate)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    // Runs on the cancelling thread: mark at once, then stop the work on the strand.
    std::stop_callback on_cancel(stop, [session, gate] {
        session->cancelled = true;
        gate->close();
        asio::post(session->strand, [session] {
            session->cancel_signal.emit(asio::cancellation_type::terminal);
            session->shut();
        });
    });
    auto [closed] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed)
        session->cancelled = true;
    if (!ended_at_start && !session->cancelled) {
        asio::co_spawn(session->strand, read_messages(session), log_task_fault);
        asio::co_spawn(session->strand, tick_heartbeats(session, heartbeat_interval), log_task_fault);
        co_await serve_connection(*session, events, generation, room_id);
    }
    if (!session->cancelled) {
        LiveEvent disconnected = LiveEvent::bare(LiveEvent::Kind::Disconnected);
        co_await events.send(generation, std::move(disconnected));
    }
    session->shut(); // without a close frame, unless the live's end sent one
}

inline std::string host_header(const TiktokAddress& parts)
{
    std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    if (parts.explicit_port)
        host += ":" + parts.port;
    return host;
}

// Opens the socket within the connect limit, enters the room, hands over the first
// batch and starts the loop. Runs on the session's strand. `secure` is the step
// between the TCP connect and the WebSocket handshake (the TLS handshake, or nothing);
// it gives an error code.
template<class Socket, class SecureStep>
asio::awaitable<std::expected<PushLoopHandle, std::string>> open_and_enter(std::shared_ptr<PushSession<Socket>> session,
    ConnectPlan plan, std::stop_token stop, SecureStep secure)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& socket = session->socket;
    std::atomic<bool> stopped { false };
    session->guard.expires_after(plan.settings.connect_limit);
    session->guard.async_wait([session](boost::system::error_code error) {
        if (error)
            return;
        session->timed_out = true;
        session->resolver.cancel();
        beast::get_lowest_layer(session->socket).close();
    });
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    on_stop.emplace(stop, std::function<void()>([session, &stopped] {
        stopped = true;
        asio::post(session->strand, [session] {
            session->resolver.cancel();
            beast::get_lowest_layer(session->socket).close();
        });
    }));

    auto failure = [&](boost::system::error_code error) -> std::string {
        if (stopped)
            return std::string(cancelled_text);
        if (session->timed_out)
            return std::string(timed_out_text);
        return fmt::format("{}{}", connect_failed_prefix, error.message());
    };
    auto finish_with = [&](std::string text) {
        on_stop.reset();
        session->shut();
        return std::unexpected(std::move(text));
    };

    auto [resolve_error, endpoints]
        = co_await session->resolver.async_resolve(plan.address.host, plan.address.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error || stopped || session->timed_out)
        co_return finish_with(failure(resolve_error));
    auto [connect_error, endpoint]
        = co_await beast::get_lowest_layer(socket).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error || stopped || session->timed_out)
        co_return finish_with(failure(connect_error));

    auto secure_error = co_await secure(socket, plan.address);
    if (secure_error || stopped || session->timed_out)
        co_return finish_with(failure(secure_error));

    socket.set_option(websocket::stream_base::decorator([cookies = plan.cookies, send = plan.send_cookies](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, browser_user_agent);
        if (send)
            request.set(beast::http::field::cookie, cookies);
    }));
    socket.read_message_max(message_limit);
    std::string target = plan.address.path;
    if (!plan.address.query.empty())
        target += "?" + plan.address.query;
    std::string host = host_header(plan.address);
    auto [handshake_error] = co_await socket.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
    if (handshake_error || stopped || session->timed_out)
        co_return finish_with(failure(handshake_error));
    session->guard.cancel();
    on_stop.reset(); // from here the stop token is watched by the checks below, then by the loop

    socket.binary(true);
    auto [enter_error, written] = co_await socket.async_write(asio::buffer(plan.enter_frame), asio::as_tuple(asio::use_awaitable));
    if (stop.stop_requested())
        co_return finish_with(std::string(cancelled_text));
    if (enter_error)
        co_return finish_with(enter_error.message());

    std::stop_source loop_stop;
    auto gate = std::make_shared<PushLoopGate>(session->strand, 1);
    asio::co_spawn(session->strand,
        run_push_loop(session, plan.events, plan.generation, plan.room_id, plan.ended_at_start, plan.settings.heartbeat_interval,
            loop_stop.get_token(), gate),
        asio::bind_cancellation_slot(session->cancel_signal.slot(), log_task_fault));
    co_return PushLoopHandle(std::move(loop_stop), std::move(gate));
}

// Makes the session on a strand of its own, on the loop that carries the line's room,
// and runs the attempt there.
template<class Socket, class SecureStep, class... SocketArgs>
asio::awaitable<std::expected<PushLoopHandle, std::string>> open_push(ConnectPlan plan, std::stop_token stop, SecureStep secure,
    std::shared_ptr<void> socket_needs, SocketArgs&... socket_args)
{
    auto strand = asio::make_strand(plan.events.home());
    auto session = std::make_shared<PushSession<Socket>>(strand, std::move(socket_needs), socket_args...);
    auto attempt = open_and_enter(session, std::move(plan), std::move(stop), std::move(secure));
    auto loop = co_await asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
    co_return loop;
}

} // namespace push_steps
