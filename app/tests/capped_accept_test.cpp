/*
 * Checks that a listener whose accepts keep failing writes one log line for its port instead of
 * one per retry. The test points the program's folder at a temporary one before it starts the
 * runtime, runs the accept loop there, breaks the listening socket and then polls the log file for
 * the line. The loop has to end before the test's locals go out of scope.
 */
#include "base/paths.hpp"
#include "platform/capped_accept.hpp"
#include "test_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string log_text()
{
    std::ifstream in(data_dir() / "fernwick.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes after the match, so overlapping matches count once; part must not be
    // empty, or the position would never move.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

template<class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(CappedAccept, AFailingAcceptIsLoggedOncePerWindow)
{
    auto root = fs::temp_directory_path() / ("fw-capped-accept-" + std::to_string(::getpid()));
    fs::create_directories(root / "data");
    ::setenv("FERNWICK_DIR", root.c_str(), 1);
    fs::create_directories(data_dir());
    ensure_runtime();

    // Port 0 lets the system choose a free port, and the chosen number then goes into the log line
    // to look for.
    asio::ip::tcp::acceptor acceptor(app_runtime(), { asio::ip::make_address("127.0.0.1"), 0 });
    auto port = acceptor.local_endpoint().port();
    auto line = fmt::format("[Máy chủ] Cổng {}: không nhận được kết nối mới", port);
    ASSERT_EQ(count_of(log_text(), line), 0u);

    std::promise<void> ended;
    auto take_place = [](const asio::ip::address&) { return std::shared_ptr<void>(); };
    auto serve = [](asio::ip::tcp::socket, asio::ip::address, std::shared_ptr<void>) -> asio::awaitable<void> { co_return; };
    asio::co_spawn(app_runtime(), accept_capped(acceptor, take_place, serve, "test"), [&ended](std::exception_ptr) { ended.set_value(); });

    // A listener shut for reading refuses every accept from now on, as a listener out
    // of descriptors does, and the loop retries it every pause.
    ASSERT_EQ(::shutdown(acceptor.native_handle(), SHUT_RD), 0);
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(), line) > 0; }, 10s)) << log_text();
    // Several retries fail meanwhile; a fixed wait, as it shows that no more lines come.
    std::this_thread::sleep_for(500ms);
    auto text = log_text();
    EXPECT_EQ(count_of(text, line), 1u) << text;
    EXPECT_NE(text.find(line + ": Invalid argument\n"), std::string::npos) << text;

    // Closing is posted to the acceptor's executor instead of done on the test thread; the wait
    // below lets the loop finish while acceptor and ended, to which it refers, still exist.
    asio::post(acceptor.get_executor(), [&acceptor] { acceptor.close(); });
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    fs::remove_all(root);
}

} // namespace
