#pragma once
// Local stand-ins for TikTok's web site, the sign service and the push server, on
// 127.0.0.1 with a port of their own. Each runs on its own thread and logs what it
// receives, so tests can check both the answers and what the core sent.
#include "base/task.hpp"
#include "tiktok/event_sender.hpp"
#include "tiktok/live_event.hpp"

#include "wire_writer.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace tiktok_test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;
    FakeHeaders headers {};
    std::optional<std::string> header(std::string_view name) const; // first, any case
    std::string text() const; // the whole head as received, for "never contains" checks
};

struct FakeReply {
    int status = 200;
    FakeHeaders headers {};
    std::string body {};
    bool gzip = false; // sent with Content-Encoding: gzip
    bool hang = false; // never answer
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;
    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer();

    std::string base() const; // http://127.0.0.1:port
    std::uint16_t port() const { return port_; }
    std::vector<RecordedRequest> requests() const;

    struct State; // shared with the server's own thread

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

struct PushRecord {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
};

class FakePushServer {
public:
    // silent: accepts TCP and never answers the handshake.
    explicit FakePushServer(bool silent = false);
    ~FakePushServer();

    std::string address() const; // ws://127.0.0.1:port/webcast/im/push/v2/
    std::uint16_t port() const { return port_; }

    // Waits until the client has sent `count` binary messages in all.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit);
    std::vector<PushRecord> frames() const;
    std::optional<RecordedRequest> handshake() const;
    std::vector<std::string> pongs() const;
    bool wait_for_pongs(std::size_t count, std::chrono::milliseconds limit);
    // True once the client's connection has ended; `clean` tells whether it sent a close frame.
    bool wait_for_end(std::chrono::milliseconds limit);
    bool client_closed_cleanly() const;
    std::size_t connections() const;

    void send_binary(std::string bytes);
    void send_text(std::string text);
    void send_ping(std::string payload);
    void send_close();

    struct State; // shared with the server's own thread

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A self-signed certificate for 127.0.0.1 (its own root), PEM texts.
struct TestCertificate {
    std::string certificate;
    std::string private_key;
};
TestCertificate make_test_certificate();

// Terminates TLS on a port of its own and passes the bytes on to a plain fake.
class FakeTlsFront {
public:
    FakeTlsFront(std::uint16_t target_port, const TestCertificate& certificate);
    ~FakeTlsFront();
    std::uint16_t port() const { return port_; }
    struct State; // shared with the front's own thread

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// An event channel like a line's, and a way to take its events in a test.
std::shared_ptr<EventChannel> make_test_event_channel();
std::optional<LiveEvent> next_event(EventChannel& channel, std::chrono::milliseconds limit);
// Every event that arrives within `quiet` of the previous one.
std::vector<LiveEvent> drain_events(EventChannel& channel, std::chrono::milliseconds quiet);

// Runs a coroutine on the core runtime; fails the test when it takes longer than `limit`.
template<class T>
std::optional<T> run_within(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s)
{
    auto future = asio::co_spawn(core_runtime(), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish in time";
        return std::nullopt;
    }
    return future.get();
}

} // namespace tiktok_test
