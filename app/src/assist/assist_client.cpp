/*
 * Keeps a WebSocket connection to a core on the local machine and passes its live notifications to
 * the reading rules. start_assist_client spawns the connection coroutine on a strand and returns a
 * handle with a cancel function and an ended flag. The coroutine connects, shakes hands and reads
 * in a loop; a payload goes through message_text and then handle_core_message, which looks up the
 * line's record by port and calls process_live_event. A failed connect, handshake or read ends the
 * task, and no new attempt is made here.
 */
#include "assist/assist_client.hpp"

#include "assist/reading_rules.hpp"
#include "base/app_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <unicode/utf8.h>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The core's notifications are small; one far larger is a fault of the peer.
constexpr std::size_t largest_message = 4 * 1024 * 1024;

bool is_valid_utf8(std::string_view bytes)
{
    // U8_NEXT works on signed 32-bit offsets. It moves `at` past one sequence and yields a
    // negative code point for a malformed one.
    std::int32_t at = 0;
    auto length = static_cast<std::int32_t>(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    while (at < length) {
        UChar32 point = 0;
        U8_NEXT(data, at, length, point);
        if (point < 0)
            return false;
    }
    return true;
}

}

std::optional<std::string> message_text(std::string_view payload, bool is_text)
{
    // Only binary payloads are checked, because Beast validates the UTF-8 of text messages while
    // reading them.
    if (!is_text && !is_valid_utf8(payload))
        return std::nullopt;
    return std::string(payload);
}

void handle_core_message(std::uint16_t port, std::string_view text)
{
    // With exceptions turned off, malformed text gives a discarded value, so a bad message is
    // dropped and the read loop goes on.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return;
    auto method = message.find("method");
    if (method == message.end() || !method->is_string() || method->get<std::string>() != "live.raw")
        return;
    // The line's record is copied out and the lock released before process_live_event runs. The
    // mutex is not recursive, so a call that took it again from inside would deadlock. An unknown
    // port gives an empty object.
    Json line = with_assist_state([port](AssistState& state) {
        auto found = state.line_by_port.find(port);
        return found == state.line_by_port.end() ? Json::object() : found->second;
    });
    auto params = message.find("params");
    process_live_event(line, params == message.end() ? Json() : *params);
}

asio::awaitable<void> run_assist_client(std::uint16_t port)
{
    auto executor = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> socket(executor);
    auto [connected] = co_await beast::get_lowest_layer(socket).async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::as_tuple(asio::use_awaitable));
    if (connected)
        co_return;
    socket.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    // A message above this limit fails the read, which ends the connection.
    socket.read_message_max(largest_message);
    auto [handshake] = co_await socket.async_handshake(fmt::format("127.0.0.1:{}", port), "/ws",
                                                       asio::as_tuple(asio::use_awaitable));
    if (handshake)
        co_return;
    beast::flat_buffer buffer;
    while (true) {
        auto [failed, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (failed == websocket::error::closed) {
            // A close frame's reason goes through the same steps as a message.
            handle_core_message(port, std::string(socket.reason().reason.c_str()));
            co_return;
        }
        if (failed)
            co_return;
        std::string_view payload(static_cast<const char*>(buffer.cdata().data()), buffer.size());
        if (auto text = message_text(payload, socket.got_text()))
            handle_core_message(port, *text);
        // async_read appends to the buffer, so without this the next payload would begin with the
        // previous message.
        buffer.consume(buffer.size());
    }
}

AssistClientTask start_assist_client(std::uint16_t port)
{
    auto strand = asio::make_strand(app_runtime());
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(strand, run_assist_client(port),
                   asio::bind_cancellation_slot(signal->slot(), [signal, ended, port](std::exception_ptr fault) {
                       // Set on normal return, on cancellation and on an exception alike, so a
                       // holder of the handle can tell that the task is over.
                       ended->store(true);
                       if (fault)
                           log_app_error(fault_description(fault, fmt::format("run_assist_client {}", port)));
                   }));
    // The completion holds the signal too: a slot must not outlive its signal.
    AssistClientTask task;
    task.ended = ended;
    // The signal belongs to the task's strand; it is emitted there.
    task.cancel = [strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
    return task;
}
