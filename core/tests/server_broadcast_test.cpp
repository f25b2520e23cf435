// Broadcasts from a real line to many real WebSocket clients of its server.
#include "commands/broadcast.hpp"
#include "lines/line.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "runtime/line_start.hpp"
#include "runtime/port_binding.hpp"
#include "runtime/startup.hpp"
#include "test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using Client = websocket::stream<asio::ip::tcp::socket>;

namespace {

// Binding to port 0 lets the system pick a free port. The probe closes on return, which releases
// the number for the line's own server to bind.
std::uint16_t unused_port()
{
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, { asio::ip::make_address("127.0.0.1"), 0 });
    return probe.local_endpoint().port();
}

// Blocks until one whole message has arrived. Text that is not JSON makes `value()` throw, which
// fails the test.
Json read_json(Client& client)
{
    boost::beast::flat_buffer buffer;
    client.read(buffer);
    return parse_json(boost::beast::buffers_to_string(buffer.data())).value();
}

} // namespace

TEST(Broadcast, ReachesTwoHundredClientsWholeAndInOrder)
{
    constexpr int client_count = 200;
    constexpr int message_count = 40;
    auto line = create_line(131, unused_port()).value();
    ASSERT_TRUE(run_sync(start_line_server(line)));

    asio::io_context context;
    std::vector<Client> clients;
    // Room for all 200 is taken up front, so the vector does not move connected streams while it
    // grows.
    clients.reserve(client_count);
    for (int index = 0; index < client_count; ++index) {
        auto& client = clients.emplace_back(context);
        client.next_layer().connect({ asio::ip::make_address("127.0.0.1"), line->port });
        client.handshake(fmt::format("127.0.0.1:{}", line->port), "/ws");
        EXPECT_EQ(read_json(client)["method"], "live.state"); // every client is greeted first
    }
    // Clients are listed by the server side in its own time, so the count is polled. After 10 s
    // the loop gives up and the assert below reports the shortfall instead of the test hanging.
    auto registered = [&] { return line->shared->clients.list()->size(); };
    for (auto until = std::chrono::steady_clock::now() + 10s; registered() < client_count && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(registered(), static_cast<std::size_t>(client_count));

    // A few hundred bytes each, Vietnamese text included, so that a cut or mixed text shows.
    post_line_job(*line, [](LineEngine& engine) {
        // One job sends all 40 messages from the line thread, so numbers 0 to 39 go out in a fixed
        // order that each client can check.
        for (int number = 0; number < message_count; ++number)
            broadcast_to_clients(*engine.shared, "test.tick", Json { { "n", number }, { "text", std::string(400, 'x') + " Chúc mừng 🎉" } });
    });
    // Clients are read one after another: the last one's 40 messages stay queued until the other
    // 199 clients have taken theirs, 7960 messages in all. A slow reader must still lose nothing.
    for (auto& client : clients) {
        for (int number = 0; number < message_count; ++number) {
            auto message = read_json(client);
            ASSERT_EQ(message["method"], "test.tick");
            ASSERT_EQ(message["params"]["n"], number);
            ASSERT_EQ(message["params"]["text"], std::string(400, 'x') + " Chúc mừng 🎉");
        }
    }

    // Closes the TCP sockets without a WebSocket closing handshake; errors no longer matter once
    // the messages have been checked.
    for (auto& client : clients) {
        boost::system::error_code ignored;
        client.next_layer().close(ignored);
    }
    {
        // The stop slot is shared, so it is used under its lock, and it may be empty. The web
        // server is signalled before the line thread is stopped below.
        std::lock_guard guard(line->server_stop.lock);
        if (line->server_stop.value)
            line->server_stop.value->send(Signal {});
    }
    run_sync(stop_lines({ line }, 3000ms));
}
