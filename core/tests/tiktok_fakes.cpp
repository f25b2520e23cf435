/*
 * Runs small servers on the loopback address so that client code can be tested over real sockets:
 * an HTTP server that answers from a handler, a WebSocket server that sends what a test queues,
 * and a TLS front that relays to a local port. Each has its own io_context and one thread, on
 * which its coroutines run. What the HTTP and WebSocket clients send is recorded under a mutex and
 * handed to tests as copies, while frames to send are posted to the server's thread. Shutdown
 * keeps one order: stop the context, join the thread, release the I/O objects, then the state.
 */
#include "tiktok_fakes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <deque>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace tiktok_test {

namespace {

// Header names are compared without regard to ASCII case. The length check comes first because the
// loop indexes both texts with one counter, and the casts are needed because std::tolower is
// undefined for negative values.
bool same_name(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(left[i])) != std::tolower(static_cast<unsigned char>(right[i])))
            return false;
    return true;
}

// Everything is copied into strings of its own, since the views returned by the request end with
// it. A header that occurs twice gives two entries.
RecordedRequest record(const http::request<http::string_body>& request)
{
    RecordedRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    for (auto const& field : request)
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

// Port 0 lets the system choose a free port, which is then read back, so servers can run side by
// side. The constructor also starts listening, so a client may connect before the server's thread
// runs; the connection waits in the queue.
tcp::acceptor open_acceptor(asio::io_context& context, std::uint16_t& port)
{
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    return acceptor;
}

} // namespace

// The first matching header is returned and later ones of the same name are not reached. A header
// with an empty value gives an empty string, which differs from the missing header's nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

// Joins the method, target and headers into one text that can be searched as a whole. The body is
// not part of a recorded request.
std::string RecordedRequest::text() const
{
    std::string out = method + " " + target + "\n";
    for (auto const& [key, value] : headers)
        out += key + ": " + value + "\n";
    return out;
}

// ---- HTTP ---------------------------------------------------------------------

// The context is the last member, so it goes first: the coroutines it still holds
// are destroyed while the rest of the state is alive (they keep only a raw pointer).
struct FakeHttpServer::State {
    // Optional because it needs the context, which is constructed after it, and because the
    // destructor must be able to close it while the context still exists.
    std::optional<tcp::acceptor> acceptor;
    Handler handler;
    // Guards the log alone. The handler is set before the thread starts and not changed
    // afterwards.
    mutable std::mutex lock;
    std::vector<RecordedRequest> log;
    asio::io_context context;
};

namespace {

// Serves one connection, request after request, until the client closes it, a read or write fails,
// or keep-alive is not wanted. The buffer lives outside the loop because a read may already take
// in the start of the next request.
asio::awaitable<void> serve_http(FakeHttpServer::State* state, tcp::socket socket)
{
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        // as_tuple turns errors into values, so a client that goes away ends the coroutine quietly
        // instead of throwing.
        auto [error, size] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        auto recorded = record(request);
        {
            // The lock is released before the handler runs, so a handler may call requests()
            // without a deadlock. The handler runs on the server's only thread, and other
            // connections wait while it works.
            std::lock_guard guard(state->lock);
            state->log.push_back(recorded);
        }
        FakeReply reply = state->handler(recorded);
        if (reply.hang) {
            // The request is recorded but gets no answer, and the connection stays open for an
            // hour or until the server is destroyed. Waiting on a timer, unlike sleeping, leaves
            // the thread free for other connections.
            asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
        // insert keeps several headers of one name, for example two cookies, where set would leave
        // just the last.
        for (auto const& [name, value] : reply.headers)
            response.insert(name, value);
        response.body() = reply.gzip ? gzip_bytes(reply.body) : reply.body;
        if (reply.gzip)
            response.set(http::field::content_encoding, "gzip");
        // The content length is computed from the body as it stands now, so this has to follow the
        // compression.
        response.prepare_payload();
        response.keep_alive(request.keep_alive());
        auto [write_error, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        if (write_error || !request.keep_alive())
            co_return;
    }
}

asio::awaitable<void> accept_http(FakeHttpServer::State* state)
{
    for (;;) {
        auto [error, socket] = co_await state->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        // Each connection gets a coroutine of its own, so one that hangs does not keep others from
        // being accepted.
        asio::co_spawn(state->context, serve_http(state, std::move(socket)), asio::detached);
    }
}

} // namespace

FakeHttpServer::FakeHttpServer(Handler handler)
    : state_(std::make_shared<State>())
{
    // The handler, the acceptor and the first coroutine have to be in place before the thread
    // starts: the thread reads them without a lock, and run() would return at once if the context
    // had no work.
    state_->handler = std::move(handler);
    state_->acceptor.emplace(open_acceptor(state_->context, port_));
    asio::co_spawn(state_->context, accept_http(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->context.run(); });
}

FakeHttpServer::~FakeHttpServer()
{
    // stop() makes run() return although coroutines still wait for clients. The acceptor has no
    // lock, so this thread may touch it only after the join.
    state_->context.stop();
    thread_.join();
    state_->acceptor.reset(); // I/O objects go before their context
}

std::string FakeHttpServer::base() const
{
    return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const
{
    std::lock_guard guard(state_->lock);
    return state_->log;
}

// ---- WebSocket --------------------------------------------------------------------

namespace {

// One item of the queue between the tests and the connection. The bytes stay empty for Close.
struct Outgoing {
    enum class Kind { Binary, Text, Ping, Close } kind;
    std::string bytes;
};
using Outbox = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

} // namespace

struct FakePushServer::State {
    std::optional<tcp::acceptor> acceptor;
    // Set before the thread starts and then only read, so it needs no lock.
    bool silent = false;
    std::vector<tcp::socket> held; // silent mode keeps them open
    // Once the thread runs, the channel is used on that thread alone, because this channel type is
    // not made for use from several threads.
    std::optional<Outbox> outbox;
    mutable std::mutex lock;
    std::condition_variable changed;
    // Holds binary messages with their arrival times; text messages are not kept.
    std::vector<PushRecord> frames;
    std::vector<std::string> pongs;
    std::optional<RecordedRequest> handshake;
    // Counts accepted TCP connections, including those of silent mode and those that never
    // complete the WebSocket handshake.
    std::size_t connections = 0;
    bool ended = false;
    bool clean_close = false;
    asio::io_context context;
};

namespace {

using ServerSocket = websocket::stream<tcp::socket>;

// A single coroutine takes the queued items one after another, because a Beast stream allows one
// outstanding write at a time. The shared pointer keeps the stream alive for as long as the reader
// or this writer needs it.
asio::awaitable<void> write_outgoing(FakePushServer::State* state, std::shared_ptr<ServerSocket> socket)
{
    for (;;) {
        auto [error, item] = co_await state->outbox->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        boost::system::error_code failed;
        switch (item.kind) {
        case Outgoing::Kind::Binary:
            socket->binary(true);
            std::tie(failed, std::ignore) = co_await socket->async_write(asio::buffer(item.bytes), asio::as_tuple(asio::use_awaitable));
            break;
        case Outgoing::Kind::Text:
            socket->text(true);
            std::tie(failed, std::ignore) = co_await socket->async_write(asio::buffer(item.bytes), asio::as_tuple(asio::use_awaitable));
            break;
        case Outgoing::Kind::Ping:
            // The payload is passed as a C string and so ends at its first zero byte. WebSocket
            // control frames hold at most 125 bytes of payload.
            std::tie(failed) = co_await socket->async_ping(websocket::ping_data(item.bytes.c_str()), asio::as_tuple(asio::use_awaitable));
            break;
        case Outgoing::Kind::Close:
            // The close waits for its turn like any other item, so frames queued earlier go out
            // first. Client code sees the code 1001, going away.
            std::tie(failed) = co_await socket->async_close(websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
            break;
        }
        if (failed)
            co_return;
    }
}

asio::awaitable<void> serve_push(FakePushServer::State* state, tcp::socket raw)
{
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    // The upgrade request is read by hand so that its headers can be recorded. The parsed request
    // is then passed to async_accept, which would otherwise read one from the socket itself.
    auto [read_error, size] = co_await http::async_read(raw, buffer, upgrade, asio::as_tuple(asio::use_awaitable));
    if (read_error)
        co_return;
    {
        std::lock_guard guard(state->lock);
        state->handshake = record(upgrade);
    }
    auto socket = std::make_shared<ServerSocket>(std::move(raw));
    // Beast calls this from within a read, so pongs arrive only while the loop below is reading.
    // The callback takes the lock itself, and holding the lock across that read would therefore
    // deadlock.
    socket->control_callback([state](websocket::frame_type kind, std::string_view payload) {
        if (kind != websocket::frame_type::pong)
            return;
        std::lock_guard guard(state->lock);
        state->pongs.emplace_back(payload);
        state->changed.notify_all();
    });
    auto [accept_error] = co_await socket->async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (accept_error)
        co_return;
    asio::co_spawn(state->context, write_outgoing(state, socket), asio::detached);
    for (;;) {
        beast::flat_buffer message;
        auto [error, length] = co_await socket->async_read(message, asio::as_tuple(asio::use_awaitable));
        // Taken after the wait has ended and released at the end of the round, so the lock is not
        // held while the coroutine is suspended.
        std::lock_guard guard(state->lock);
        if (error) {
            state->ended = true;
            // websocket::error::closed is reported when the closing handshake was completed. A
            // connection that just breaks off gives another error and leaves this false.
            state->clean_close = error == websocket::error::closed;
            // Closing the channel wakes the writer, which then ends as well. The channel is not
            // opened again, so frames can be sent until the first established connection ends.
            state->outbox->close();
            state->changed.notify_all();
            co_return;
        }
        if (socket->got_binary())
            state->frames.push_back({ beast::buffers_to_string(message.data()), std::chrono::steady_clock::now() });
        state->changed.notify_all();
    }
}

asio::awaitable<void> accept_push(FakePushServer::State* state)
{
    for (;;) {
        auto [error, socket] = co_await state->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        {
            std::lock_guard guard(state->lock);
            ++state->connections;
        }
        // A silent server lets the TCP connection succeed and never answers the upgrade request.
        // The socket has to be stored, because destroying it would close the connection and give
        // the client an error instead of silence.
        if (state->silent)
            state->held.push_back(std::move(socket));
        else
            asio::co_spawn(state->context, serve_push(state, std::move(socket)), asio::detached);
    }
}

} // namespace

FakePushServer::FakePushServer(bool silent)
    : state_(std::make_shared<State>())
{
    state_->silent = silent;
    state_->acceptor.emplace(open_acceptor(state_->context, port_));
    // Up to 64 items can wait here, for example when a test sends before the client has connected.
    // try_send does not wait for room.
    state_->outbox.emplace(state_->context, 64);
    asio::co_spawn(state_->context, accept_push(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->context.run(); });
}

FakePushServer::~FakePushServer()
{
    state_->context.stop();
    thread_.join();
    state_->acceptor.reset(); // I/O objects go before their context
    // These are bound to the context too. Left to the order of the members, they would be
    // destroyed after it.
    state_->held.clear();
    state_->outbox.reset();
}

// The path is part of the address the client is given, but the server records the target without
// checking it.
std::string FakePushServer::address() const
{
    return fmt::format("ws://127.0.0.1:{}/webcast/im/push/v2/", port_);
}

// The count is a total since the server started, not the number of new frames. The condition is
// tested before waiting, so frames that came earlier count at once; false means that the time ran
// out.
bool FakePushServer::wait_for_frames(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, limit, [&] { return state_->frames.size() >= count; });
}

std::vector<PushRecord> FakePushServer::frames() const
{
    std::lock_guard guard(state_->lock);
    return state_->frames;
}

std::optional<RecordedRequest> FakePushServer::handshake() const
{
    std::lock_guard guard(state_->lock);
    return state_->handshake;
}

std::vector<std::string> FakePushServer::pongs() const
{
    std::lock_guard guard(state_->lock);
    return state_->pongs;
}

bool FakePushServer::wait_for_pongs(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, limit, [&] { return state_->pongs.size() >= count; });
}

// The flag stays set once a connection has ended, so a later connection does not reset it.
bool FakePushServer::wait_for_end(std::chrono::milliseconds limit)
{
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, limit, [&] { return state_->ended; });
}

// Meaningful after wait_for_end has returned true; until then it is false because nothing has
// ended yet.
bool FakePushServer::client_closed_cleanly() const
{
    std::lock_guard guard(state_->lock);
    return state_->clean_close;
}

std::size_t FakePushServer::connections() const
{
    std::lock_guard guard(state_->lock);
    return state_->connections;
}

// Returns before anything is sent. The post moves the item to the server's thread, where the
// channel may be used, and write_outgoing sends it once a client has completed the handshake.
void FakePushServer::send_binary(std::string bytes)
{
    asio::post(state_->context, [state = state_, bytes = std::move(bytes)]() mutable {
        state->outbox->try_send(boost::system::error_code {}, Outgoing { Outgoing::Kind::Binary, std::move(bytes) });
    });
}

void FakePushServer::send_text(std::string text)
{
    asio::post(state_->context, [state = state_, text = std::move(text)]() mutable {
        state->outbox->try_send(boost::system::error_code {}, Outgoing { Outgoing::Kind::Text, std::move(text) });
    });
}

// A client that answers makes the same payload appear in pongs(), where wait_for_pongs can wait
// for it.
void FakePushServer::send_ping(std::string payload)
{
    asio::post(state_->context, [state = state_, payload = std::move(payload)]() mutable {
        state->outbox->try_send(boost::system::error_code {}, Outgoing { Outgoing::Kind::Ping, std::move(payload) });
    });
}

void FakePushServer::send_close()
{
    asio::post(state_->context, [state = state_] {
        state->outbox->try_send(boost::system::error_code {}, Outgoing { Outgoing::Kind::Close, {} });
    });
}

// ---- TLS ----------------------------------------------------------------------------

TestCertificate make_test_certificate()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // Versions count from zero, so 2 means version 3, which the extensions below require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 4711);
    // The start lies an hour back, so a small difference between clocks does not make the
    // certificate invalid. It ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    // This pointer belongs to the certificate: the entry added through it changes the subject
    // directly, and it must not be freed here. Using the same name as issuer makes the certificate
    // self-signed.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // A client that connects to an IP address checks it against the alternative names, so the
    // common name alone would not do. CA:TRUE lets a test trust this certificate as its own root.
    for (auto [nid, value] : { std::pair { NID_subject_alt_name, "IP:127.0.0.1" }, std::pair { NID_basic_constraints, "critical,CA:TRUE" } }) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // The certificate takes a copy, so the extension is freed in each round.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers all the fields set above, so signing has to come last.
    X509_sign(certificate, key, EVP_sha256());
    // The data pointer belongs to the memory BIO and has no terminating zero, so the bytes are
    // copied by length before the BIO is freed.
    auto pem = [](auto write) {
        BIO* memory = BIO_new(BIO_s_mem());
        write(memory);
        char* data = nullptr;
        long length = BIO_get_mem_data(memory, &data);
        std::string out(data, static_cast<std::size_t>(length));
        BIO_free(memory);
        return out;
    };
    // The private key is written without a cipher or passphrase, so it can be loaded without a
    // password callback.
    TestCertificate out {
        pem([&](BIO* memory) { PEM_write_bio_X509(memory, certificate); }),
        pem([&](BIO* memory) { PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr); }),
    };
    X509_free(certificate);
    EVP_PKEY_free(key);
    return out;
}

struct FakeTlsFront::State {
    // The TLS streams are built on this object, so it has to outlive the coroutines that the
    // io_context still holds.
    std::optional<asio::ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t target = 0;
    asio::io_context context; // last: goes first, see the HTTP fake
};

namespace {

using TlsServerStream = asio::ssl::stream<tcp::socket>;

// Copies one direction of a connection; two of these make a relay. The template is needed because
// one end is a TLS stream and the other a plain socket, and both coroutines share ownership of
// both ends.
template<class From, class To>
asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to)
{
    char chunk[16 * 1024];
    for (;;) {
        auto [error, length] = co_await from->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (error)
            break;
        auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(chunk, length), asio::as_tuple(asio::use_awaitable));
        if (write_error)
            break;
    }
    boost::system::error_code ignored;
    // Shutting down both sockets makes the opposite pump's pending read fail, so one side's end
    // finishes both directions. The errors are ignored because the other pump may have done the
    // same already.
    beast::get_lowest_layer(*to).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*from).shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve_tls(FakeTlsFront::State* state, tcp::socket raw)
{
    auto outside = std::make_shared<TlsServerStream>(std::move(raw), *state->tls);
    auto [handshake_error] = co_await outside->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake_error)
        co_return;
    // The target is contacted only after the handshake, so a client that rejects the certificate
    // causes no connection there.
    auto inside = std::make_shared<tcp::socket>(state->context);
    tcp::endpoint target(asio::ip::make_address("127.0.0.1"), state->target);
    auto [connect_error] = co_await inside->async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (connect_error)
        co_return;
    // Both pumps keep the streams alive through their shared pointers, so this coroutine can end
    // right after starting them.
    asio::co_spawn(state->context, pump(outside, inside), asio::detached);
    asio::co_spawn(state->context, pump(inside, outside), asio::detached);
}

asio::awaitable<void> accept_tls(FakeTlsFront::State* state)
{
    for (;;) {
        auto [error, socket] = co_await state->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        asio::co_spawn(state->context, serve_tls(state, std::move(socket)), asio::detached);
    }
}

} // namespace

FakeTlsFront::FakeTlsFront(std::uint16_t target_port, const TestCertificate& certificate)
    : state_(std::make_shared<State>())
{
    state_->target = target_port;
    // The certificate and key are loaded before accepting starts, since each new stream takes its
    // settings from this context.
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(certificate.certificate));
    state_->tls->use_private_key(asio::buffer(certificate.private_key), asio::ssl::context::pem);
    state_->acceptor.emplace(open_acceptor(state_->context, port_));
    asio::co_spawn(state_->context, accept_tls(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->context.run(); });
}

FakeTlsFront::~FakeTlsFront()
{
    state_->context.stop();
    thread_.join();
    state_->acceptor.reset();
}

// ---- helpers ------------------------------------------------------------------------

std::shared_ptr<EventChannel> make_test_event_channel()
{
    // The channel uses the core runtime's executor instead of a fake server's context, so it does
    // not depend on any fake being alive.
    return std::make_shared<EventChannel>(core_runtime().get_executor(), event_channel_capacity);
}

// Polls every 5 ms and tries once before looking at the clock, so an event already waiting is
// returned even with a limit of 0. Running out of time gives nullopt.
std::optional<LiveEvent> next_event(EventChannel& channel, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::optional<LiveEvent> taken;
        // The handler runs inside try_receive, so capturing the local by reference is enough. An
        // error is not taken as an event, and polling goes on until the deadline.
        channel.try_receive([&](boost::system::error_code error, LiveEvent event) {
            if (!error)
                taken = std::move(event);
        });
        if (taken)
            return taken;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// The time is the longest gap allowed before the next event, not a total. With 100 ms, three
// waiting events are taken at once and the call returns about 100 ms after the last; a steady
// stream would keep it going.
std::vector<LiveEvent> drain_events(EventChannel& channel, std::chrono::milliseconds quiet)
{
    std::vector<LiveEvent> out;
    while (auto event = next_event(channel, quiet))
        out.push_back(std::move(*event));
    return out;
}

} // namespace tiktok_test
