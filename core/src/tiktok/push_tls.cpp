// The push connection over wss://: the TLS context and handshake, then the same
// steps as over a plain socket.
#include "tiktok/push_loop.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace push_steps {

namespace {

using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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

// The peer must prove the address's host name; server names also go in SNI.
asio::awaitable<boost::system::error_code> tls_handshake(TlsSocket& socket, const TiktokAddress& address)
{
    auto& tls = socket.next_layer();
    boost::system::error_code not_an_address;
    asio::ip::make_address(address.host, not_an_address);
    if (not_an_address) // literal addresses are not sent as names
        SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str());
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(address.host));
    auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return error;
}

} // namespace

asio::awaitable<std::expected<PushLoopHandle, std::string>> open_tls_push(ConnectPlan plan, std::stop_token stop)
{
    auto context = tls_context(plan.settings.ca_bundle);
    if (!context)
        co_return std::unexpected(fmt::format("{}{}", connect_failed_prefix, context.error()));
    auto& roots = **context;
    auto attempt = open_push<TlsSocket>(std::move(plan), std::move(stop), tls_handshake, std::move(*context), roots);
    auto loop = co_await std::move(attempt);
    co_return loop;
}

} // namespace push_steps
