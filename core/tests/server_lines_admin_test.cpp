/*
 * Covers removing a line, finding a port for a new one and deriving its settings. The removal
 * tests register hand-built line records without a thread, run the RPC coroutine on the core
 * runtime and read its result from a reply slot. The registry is shared by the whole process, so a
 * record that is not removed by the RPC has to be unregistered by the test. The port and settings
 * tests call plain functions.
 */
#include "runtime/lines_admin.hpp"
#include "lines/registry.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <future>

using namespace std::chrono_literals;

TEST(LinesAdmin, RemovalGoesOnWhenTheLineNeverAcknowledgesItsStop)
{
    // A line record whose thread never reads its channel: the Stop stays unanswered.
    auto line = std::make_shared<Line>();
    line->commands = std::make_shared<CommandChannel>();
    line->shared = std::make_shared<LineShared>();
    line->id = 907;
    line->port = 1;
    // Takes the web server's place: the sending half goes into the line, and the receiving half
    // shows at the end whether the stop signal came.
    auto [server_stop, server_stopped] = make_reply_slot<Signal>();
    line->server_stop.set(std::move(server_stop));
    register_line(line);

    auto [reply, answer] = make_reply_slot<RpcResult>();
    auto started = std::chrono::steady_clock::now();
    // The RPC gets 300 ms to wait for the line, and the 5 s wait on the future keeps a removal
    // that hangs from blocking the suite.
    auto removal = asio::co_spawn(core_runtime(), rpc_lines_remove(907, std::move(reply), 300ms), asio::use_future);
    ASSERT_EQ(removal.wait_for(5s), std::future_status::ready);
    auto outcome = run_sync(answer.wait_for(1s));
    ASSERT_TRUE(outcome);
    // Two layers are checked: the outer value says that a reply arrived, the inner one that the
    // RPC succeeded. The loop below dereferences both to reach the list of remaining lines.
    ASSERT_TRUE(*outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(get_line(907));
    for (auto const& summary : **outcome)
        EXPECT_NE(summary.value("id", 0), 907);
    // Its web server was told to stop.
    EXPECT_TRUE(run_sync(server_stopped.wait_for(1s)));
}

// A busy line is refused with advice to stop the game and disconnect first, while ids that are not
// registered, 0 and 4242, get the message that there is no such line.
TEST(LinesAdmin, ABusyLineOrLineOneStays)
{
    auto line = std::make_shared<Line>();
    line->commands = std::make_shared<CommandChannel>();
    line->shared = std::make_shared<LineShared>();
    line->shared->busy = true;
    line->id = 908;
    register_line(line);
    for (auto [id, text] : { std::pair<std::uint32_t, std::string> { 908, "Line 908 đang chạy. Dừng game và ngắt kênh trước khi xoá." },
             { 0, "Không có line này" }, { 4242, "Không có line này" } }) {
        auto [reply, answer] = make_reply_slot<RpcResult>();
        auto removal = asio::co_spawn(core_runtime(), rpc_lines_remove(id, std::move(reply), 100ms), asio::use_future);
        ASSERT_EQ(removal.wait_for(5s), std::future_status::ready);
        auto outcome = run_sync(answer.wait_for(1s));
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), text);
    }
    // A refusal must leave no trace: the same record is still registered and its command channel
    // is empty.
    EXPECT_EQ(get_line(908), line);
    EXPECT_EQ(line->commands->size(), 0u) << "no Stop was sent";
    unregister_line(908);
}

// A start above 65535 leaves nothing to try, and neither does 65535 itself once it is listed as
// taken. The error names the start that was asked for.
TEST(LinesAdmin, PortSearchStaysWithinTheRangeAndSkipsTakenPorts)
{
    EXPECT_FALSE(find_line_port(65536, {}));
    EXPECT_FALSE(find_line_port(70000, {}));
    EXPECT_FALSE(find_line_port(65535, { 65535 }));
    EXPECT_EQ(find_line_port(65536, {}).error(), "Không còn cổng trống cho line mới (đã thử từ 65536 đến 65535)");

    // A port some socket listens on is skipped for the next one.
    asio::io_context context;
    // Listens on a port the system picked until the test ends. If that were 45000, the first
    // search must give 45001 or higher, and the second, told that 45001 is taken, 45002 or higher.
    asio::ip::tcp::acceptor held(context, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    auto busy = held.local_endpoint().port();
    auto found = find_line_port(busy, {});
    ASSERT_TRUE(found);
    EXPECT_GT(*found, busy);
    auto skipping = find_line_port(busy, { static_cast<std::uint16_t>(busy + 1) });
    ASSERT_TRUE(skipping);
    EXPECT_GT(*skipping, busy + 1);
}

// Line one's settings are copied, unknown keys such as `x` included, but the port is replaced and
// the game, user, output and simulation are reset. The comparison is on dumped text, so key order
// counts: replaced keys keep their place, and without a line one they appear in the order they are
// set.
TEST(LinesAdmin, NewLineSettingsComeFromLineOne)
{
    Json line1 = parse_json(R"({"port":3001,"lastGame":"quiz","tiktokUser":"me","output":"cable","ttsVoice":"en","autoSim":true,"x":1})").value();
    EXPECT_EQ(json_dump(new_line_settings(line1, 3002)),
        R"({"port":3002,"lastGame":"","tiktokUser":"","output":"source","ttsVoice":"en","autoSim":false,"x":1})");
    EXPECT_EQ(json_dump(new_line_settings(Json(nullptr), 3002)), R"({"port":3002,"tiktokUser":"","lastGame":"","output":"source","autoSim":false})");
}
