#include "tiktok/push_connection.hpp"

#include "base/random.hpp"
#include "tiktok/gunzip.hpp"
#include "tiktok/push_events.hpp"
#include "tiktok/sign_request.hpp"
#include "tiktok/web_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <variant>

using namespace webcast;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view timed_out_text = "Timed out whilst connecting to WebSocket";
constexpr std::string_view connect_failed_prefix = "Error connecting to WebSocket: ";
constexpr std::string_view cancelled_text = "connect cancelled";
constexpr std::size_t message_limit = 16u * 1024 * 1024;     // one WebSocket message
constexpr std::chrono::seconds close_limit { 5 };            // the closing handshake

constexpr std::array session_cookies { "sid_tt", "sessionid", "sid_guard", "sessionid_ss", "tt-target-idc" };

const HeaderList& fixed_push_query()
{
    static const HeaderList pairs {
        { "version_code", "180800" },
        { "aid", "1988" },
        { "app_language", "en" },
        { "app_name", "tiktok_web" },
        { "browser_platform", "Win32" },
        { "browser_language", "en-US" },
        { "browser_name", "Mozilla" },
        { "browser_version", std::string(BROWSER_USER_AGENT.substr(8)) },
        { "browser_online", "true" },
        { "cookie_enabled", "true" },
        { "tz_name", "Asia/Ho_Chi_Minh" },
        { "device_platform", "web" },
        { "identity", "audience" },
        { "live_id", "12" },
        { "webcast_language", "en" },
        { "ws_direct", "0" },
        { "sup_ws_ds_opt", "1" },
        { "update_version_code", "2.0.0" },
        { "did_rule", "3" },
        { "screen_height", "1080" },
        { "screen_width", "1920" },
        { "heartbeat_duration", "0" },
        { "resp_content_type", "protobuf" },
        { "history_comment_count", "6" },
        { "client_enter", "1" },
    };
    return pairs;
}

void set_pair(HeaderList& pairs, const std::string& name, std::string value)
{
    for (auto& pair : pairs) {
        if (pair.first == name) {
            pair.second = std::move(value);
            return;
        }
    }
    pairs.emplace_back(name, std::move(value));
}

double random_unit()
{
    return static_cast<double>(secure_random_u64() >> 11) / 9007199254740992.0; // 53 bits in [0, 1)
}

// ---- the push loop --------------------------------------------------------------

using Strand = asio::strand<asio::io_context::executor_type>;
using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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
    PushSession(Strand executor, std::shared_ptr<asio::ssl::context> tls_context)
        : strand(executor)
        , tls(std::move(tls_context))
        , socket(make_socket(executor, tls.get()))
        , resolver(executor)
        , guard(executor)
        , ticker(executor)
        , inbox(executor, 1)
    {
    }

    static Socket make_socket(Strand executor, asio::ssl::context* tls)
    {
        if constexpr (std::is_same_v<Socket, TlsSocket>)
            return Socket(executor, *tls);
        else
            return Socket(executor);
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
    std::shared_ptr<asio::ssl::context> tls; // outlives the socket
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
    co_return !error;
}

enum class FrameOutcome { Go, LiveEnded, Cancelled };

template<class Socket>
asio::awaitable<FrameOutcome> handle_push_frame(PushSession<Socket>& session, const std::string& bytes, std::uint64_t generation,
    const LiveEventSender& events)
{
    auto frame = decode_push_frame(bytes);
    if (!frame || frame->payload_encoding != "pb" || frame->payload.empty())
        co_return FrameOutcome::Go;
    auto payload = gunzip_if_needed(frame->payload);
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
    bool ended = co_await decode_push_events(fetch->messages, generation, events);
    if (session.cancelled)
        co_return FrameOutcome::Cancelled;
    co_return ended ? FrameOutcome::LiveEnded : FrameOutcome::Go;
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
        if (outcome == FrameOutcome::Cancelled)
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
    std::uint64_t room_id, bool ended_at_start, std::chrono::milliseconds heartbeat_interval, std::stop_token stop)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    // Runs on the cancelling thread: mark at once, then stop the work on the strand.
    std::stop_callback on_cancel(stop, [session] {
        session->cancelled = true;
        asio::post(session->strand, [session] {
            session->cancel_signal.emit(asio::cancellation_type::terminal);
            session->shut();
        });
    });
    if (!ended_at_start && !session->cancelled) {
        asio::co_spawn(session->strand, read_messages(session), asio::detached);
        asio::co_spawn(session->strand, tick_heartbeats(session, heartbeat_interval), asio::detached);
        co_await serve_connection(*session, events, generation, room_id);
    }
    if (!session->cancelled) {
        LiveEvent disconnected = LiveEvent::bare(LiveEvent::Kind::Disconnected);
        co_await events.send(generation, std::move(disconnected));
    }
    session->shut(); // without a close frame, unless the live's end sent one
}

// ---- connecting -----------------------------------------------------------------

std::string host_header(const TiktokAddress& parts)
{
    std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    if (parts.explicit_port)
        host += ":" + parts.port;
    return host;
}

struct ConnectPlan {
    TiktokAddress address;
    std::string cookies;
    bool send_cookies = true;
    std::string enter_frame;
    std::uint64_t room_id = 0;
    std::vector<BaseMsg> first_batch;
    std::uint64_t generation = 0;
    LiveEventSender events;
    WebcastSettings settings;
};

// Opens the socket within the connect limit, enters the room, hands over the first
// batch and starts the loop. Runs on the session's strand.
template<class Socket>
asio::awaitable<std::expected<PushLoopHandle, std::string>> open_and_enter(std::shared_ptr<PushSession<Socket>> session,
    ConnectPlan plan, std::stop_token stop)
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

    if constexpr (std::is_same_v<Socket, TlsSocket>) {
        auto& tls = socket.next_layer();
        boost::system::error_code not_an_address;
        asio::ip::make_address(plan.address.host, not_an_address);
        if (not_an_address) // server names go in SNI, literal addresses do not
            SSL_set_tlsext_host_name(tls.native_handle(), plan.address.host.c_str());
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(asio::ssl::host_name_verification(plan.address.host));
        auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (tls_error || stopped || session->timed_out)
            co_return finish_with(failure(tls_error));
    }

    socket.set_option(websocket::stream_base::decorator([cookies = plan.cookies, send = plan.send_cookies](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, BROWSER_USER_AGENT);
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

    bool ended_at_start = co_await decode_push_events(plan.first_batch, plan.generation, plan.events);
    if (stop.stop_requested())
        co_return finish_with(std::string(cancelled_text));

    std::stop_source loop_stop;
    asio::co_spawn(session->strand,
        run_push_loop(session, plan.events, plan.generation, plan.room_id, ended_at_start, plan.settings.heartbeat_interval,
            loop_stop.get_token()),
        asio::bind_cancellation_slot(session->cancel_signal.slot(), asio::detached));
    co_return PushLoopHandle(std::move(loop_stop));
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context(const std::string& ca_bundle)
{
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code error;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3, error);
    context->load_verify_file(ca_bundle, error); // only these roots, not the system's paths
    if (error)
        return std::unexpected(fmt::format("cannot read the root certificates: {}", error.message()));
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

} // namespace

std::string push_address(const FetchResult& fetch, const std::string& room_id, double random_unit)
{
    HeaderList query = fixed_push_query();
    query.emplace_back("last_rtt", fmt::format("{:.3f}", 100.0 + 100.0 * random_unit));
    set_pair(query, "compress", "gzip");
    set_pair(query, "room_id", room_id);
    set_pair(query, "internal_ext", fetch.internal_ext);
    set_pair(query, "cursor", fetch.cursor);
    for (auto const& [name, value] : fetch.route_params)
        if (!value.empty())
            set_pair(query, name, value);
    return fmt::format("{}?{}&version_code=270000", fetch.push_server, form_query(query));
}

std::string push_cookie_text(const TiktokCookieJar& jar)
{
    std::string out;
    for (auto const& [name, value] : jar) {
        if (std::ranges::find(session_cookies, name) != session_cookies.end())
            continue;
        if (!out.empty())
            out += "; ";
        out += name + "=" + value;
    }
    return out;
}

std::uint64_t room_id_number(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return 0;
    return value;
}

std::string enter_room_frame(std::uint64_t room_id, std::uint64_t random)
{
    std::uint64_t enter_id = random & 0x7FFF'FFFF'FFFF'FFFFull;
    if (enter_id == 0)
        enter_id = 1;
    return encode_push_frame("im_enter_room", encode_enter_room(room_id, enter_id), 0);
}

asio::awaitable<std::expected<WebcastConnection, std::string>> connect_webcast(WebcastSettings settings, std::string user,
    std::string api_key, std::uint64_t generation, LiveEventSender events, std::stop_token stop)
{
    TiktokCookieJar jar;
    auto signed_connect = co_await sign_webcast_connect(tiktok_web_client(), settings, std::move(user), std::move(api_key), jar, stop);
    if (!signed_connect)
        co_return std::unexpected(std::move(signed_connect.error()));
    if (stop.stop_requested())
        co_return std::unexpected(std::string(cancelled_text));

    ConnectPlan plan;
    std::string address = push_address(signed_connect->fetch, signed_connect->room_id, random_unit());
    auto parts = split_url(address);
    if (!parts)
        co_return std::unexpected(parts.error());
    if (parts->scheme != "ws" && parts->scheme != "wss")
        co_return std::unexpected(fmt::format("{}unsupported address scheme \"{}\"", connect_failed_prefix, parts->scheme));
    if (auto allowed = check_outside_address(address); !allowed)
        co_return std::unexpected(fmt::format("{}{}", connect_failed_prefix, allowed.error()));
    plan.address = std::move(*parts);
    plan.cookies = push_cookie_text(jar);
    plan.send_cookies = std::ranges::none_of(plan.cookies, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    plan.room_id = room_id_number(signed_connect->room_id);
    plan.enter_frame = enter_room_frame(plan.room_id, secure_random_u64());
    plan.first_batch = std::move(signed_connect->fetch.messages);
    plan.generation = generation;
    plan.events = std::move(events);
    plan.settings = settings;

    auto strand = asio::make_strand(core_runtime());
    std::expected<PushLoopHandle, std::string> loop = std::unexpected(std::string());
    if (plan.address.scheme == "wss") {
        auto context = tls_context(settings.ca_bundle);
        if (!context)
            co_return std::unexpected(fmt::format("{}{}", connect_failed_prefix, context.error()));
        auto session = std::make_shared<PushSession<TlsSocket>>(strand, std::move(*context));
        auto attempt = open_and_enter(session, std::move(plan), stop);
        loop = co_await asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
    } else {
        auto session = std::make_shared<PushSession<PlainSocket>>(strand, nullptr);
        auto attempt = open_and_enter(session, std::move(plan), stop);
        loop = co_await asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
    }
    if (!loop)
        co_return std::unexpected(std::move(loop.error()));
    co_return WebcastConnection { std::move(signed_connect->room_id), std::move(*loop) };
}
