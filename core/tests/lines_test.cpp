#include "base/paths.hpp"
#include "base/random.hpp"
#include "commands/dispatch.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "lines/registry.hpp"
#include "platform/process.hpp"
#include "runtime/line_start.hpp"
#include "runtime/startup.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Test lines use high ids so that their folders never touch line 1's settings.
LineRef make_line(std::uint32_t id)
{
    return create_line(id, static_cast<std::uint16_t>(40000 + id)).value();
}

// A line record without a thread, for what only the registry reads.
LineRef bare_line(std::uint32_t id)
{
    auto line = std::make_shared<Line>();
    // The shared part must be there even without a thread, since the registry test sets a channel
    // name in it.
    line->commands = std::make_shared<CommandChannel>();
    line->shared = std::make_shared<LineShared>();
    line->id = id;
    line->port = static_cast<std::uint16_t>(40000 + id);
    return line;
}

// Blocks the test until the line has ended or three seconds have passed.
void stop(const LineRef& line)
{
    run_sync(stop_lines({ line }, 3000ms));
}

} // namespace

TEST(LineJobs, JobsRunInOrderAndSelfPostsRunAfterTheCurrentJob)
{
    auto line = make_line(101);
    auto order = std::make_shared<std::vector<std::string>>();
    // Hold the line until every job below is queued, so the order is not a race.
    auto gate = std::make_shared<std::promise<void>>();
    // This job keeps the line busy waiting on the gate, so the jobs posted next pile up behind it.
    post_line_job(*line, [opened = gate->get_future().share()](LineEngine&) { opened.wait(); });
    post_line_job(*line, [order](LineEngine& engine) {
        order->push_back("first");
        // A job posted from inside a job joins the end of the queue and is not run on the spot, so
        // "first-end" comes before "self" and so does "second".
        post_line_job(engine.self, [order](LineEngine&) { order->push_back("self"); });
        order->push_back("first-end");
    });
    post_line_job(*line, [order](LineEngine&) { order->push_back("second"); });
    gate->set_value();
    auto id = run_sync(ask_line(*line, [order](LineEngine& engine) {
        order->push_back("ask");
        return engine.id;
    }));
    EXPECT_EQ(id, 101u);
    // "self" was queued while "first" ran, so it is ahead of this second ask. Once the ask
    // returns, the list is complete and no job writes to it any more.
    run_sync(ask_line(*line, [](LineEngine&) { return 0; }));
    // The ask is queued once the gate is open, so it may come before or after the job
    // that "first" posted to itself; both come after every job queued before them.
    ASSERT_EQ(order->size(), 5u);
    EXPECT_EQ(std::vector(order->begin(), order->begin() + 3), (std::vector<std::string> { "first", "first-end", "second" }));
    EXPECT_TRUE(std::is_permutation(order->begin() + 3, order->end(), std::vector<std::string> { "ask", "self" }.begin()));
    stop(line);
}

TEST(LineJobs, AFaultyJobIsAbandonedAndTheLineGoesOn)
{
    auto line = make_line(102);
    ::testing::internal::CaptureStderr();
    // The return type is spelled out because a body that only throws would be taken as returning
    // void.
    auto faulty = run_sync(ask_line(*line, [](LineEngine&) -> int { throw std::runtime_error("boom"); }));
    auto warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(faulty);
    EXPECT_NE(warnings.find("[Line 102] Lỗi nặng khi xử lý 1 việc (đã bỏ qua, line chạy tiếp)"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("(đã bỏ qua, line chạy tiếp): boom"), std::string::npos) << "the fault's own text is kept";
    // The line still answers after the fault, if only to say that it has no such method.
    auto answer = run_sync(request_line_rpc(*line, "x.y", Json::object()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Không có lệnh: x.y");
    stop(line);
}

TEST(LineJobs, AStoppedLineAnswersAtOnce)
{
    auto line = make_line(103);
    stop(line);
    auto started = std::chrono::steady_clock::now();
    auto answer = run_sync(request_line_rpc(*line, "lines.list", Json::object()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Line đã tắt");
    EXPECT_FALSE(run_sync(ask_line(*line, [](LineEngine&) { return 1; })));
    // A call that reached a stopped line would wait for good; the bound leaves room for
    // the sanitizers on a loaded machine, where these two calls took a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(LineJobs, ABusyLineDelaysTheStopOfTheOthersByTheLimitOnly)
{
    auto busy = make_line(104);
    auto calm = make_line(105);
    // Both lines are up before the clock starts: a line still building its machine
    // would take the short limit for its boot.
    for (auto const& line : { busy, calm })
        ASSERT_TRUE(run_sync(ask_line(*line, [](LineEngine&) { return true; })));
    // The job sleeps far longer than the 300 ms limit, so the stop cannot succeed by waiting it
    // out. The short pause after it gives the busy line time to take the job up.
    post_line_job(*busy, [](LineEngine&) { std::this_thread::sleep_for(10s); });
    std::this_thread::sleep_for(50ms);
    auto started = std::chrono::steady_clock::now();
    run_sync(stop_lines({ busy, calm }, 300ms));
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the busy line was given its limit; the upper one lies well below
    // the ten seconds of its job.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s) << "the stop waited for the busy job, not for the limit";
    EXPECT_TRUE(calm->commands->closed()) << "the calm line acknowledged and ended";
}

TEST(LineRecord, FolderAndSettingsFromCoreJson)
{
    EXPECT_EQ(line_folder(1), core_paths().data);
    EXPECT_EQ(line_folder(3), core_paths().data / "line-3");
    auto folder = line_folder(106);
    fs::create_directories(folder);
    // The file has to be in place before the line is made, because the line loads it when it
    // starts.
    std::ofstream(folder / "core.json") << R"({"ttsVoice":"en","mine":1})";
    auto line = make_line(106);
    auto settings = run_sync(ask_line(*line, [](LineEngine& engine) { return engine.settings; }));
    ASSERT_TRUE(settings);
    // Defaults come first in their own order, the file's ttsVoice replaces one in place, and the
    // unknown member "mine" is kept at the end. The port here is the default setting, not the
    // 40106 the line was created with.
    EXPECT_EQ(json_dump(*settings),
        R"({"port":3001,"lastGame":"","tiktokUser":"","output":"speaker","openPreview":true,"ttsEnabled":true,)"
        R"("ttsEngine":"google","ttsVoice":"en","autoSim":false,"autoSimIntervalMs":9500,"commentLimitSec":60,)"
        R"("commentLimitGifterSec":30,"mine":1})");
    EXPECT_EQ(line->shared->settings_written.get(), *settings);
    stop(line);
    fs::remove_all(folder);
}

TEST(Registry, ListsJsonTextAndChannels)
{
    auto two = bare_line(2);
    auto three = bare_line(3);
    EXPECT_EQ(lines_json_text({}), "[]");
    EXPECT_EQ(lines_json_text({ bare_line(1), two, three }),
        "[\n  {\n    \"id\": 2,\n    \"port\": 40002\n  },\n  {\n    \"id\": 3,\n    \"port\": 40003\n  }\n]");

    register_line(two);
    register_line(three);
    two->shared->channel.set("TenKenh");
    auto taken = ensure_channel_free("tenkenh", 3);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Kênh @tenkenh đang kết nối ở Line 2. Ngắt kênh ở Line 2 trước (Bảng điều khiển → Ngắt).");
    EXPECT_TRUE(ensure_channel_free("tenkenh", 2));
    EXPECT_TRUE(ensure_channel_free("", 3));

    auto replacement = bare_line(3);
    // Registering an id a second time replaces the old record, so the list holds the new one once
    // and the old one not at all.
    register_line(replacement);
    auto lines = list_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), replacement), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), three), 0);
    EXPECT_FALSE(get_line(999));
    unregister_line(2);
    unregister_line(3);
}

TEST(Registry, Line1PortSources)
{
    auto core_json = core_paths().data / "core.json";
    struct Case {
        const char* env; // nullptr: unset
        const char* file; // nullptr: no core.json
        std::uint16_t port;
    };
    // PORT wins if it is a whole number that fits in 16 bits. "0" does, so the file's 3100 is not
    // used, but 0 is no usable port and gives 3001. "40a", " 4000" and "65536" do not count, so
    // the file decides. There the port must be an integer: the text "3100" and the float 3100.0
    // both give 3001.
    const Case cases[] = {
        { "4000", nullptr, 4000 }, { "+4000", nullptr, 4000 }, { "0", R"({"port":3100})", 3001 },
        { "40a", R"({"port":3100})", 3100 }, { " 4000", R"({"port":3100})", 3100 }, { "65536", R"({"port":3100})", 3100 },
        { nullptr, R"({"port":3100})", 3100 }, { nullptr, R"({"port":0})", 3001 }, { nullptr, R"({"port":"3100"})", 3001 },
        { nullptr, R"({"port":3100.0})", 3001 }, { nullptr, nullptr, 3001 },
    };
    for (auto const& c : cases) {
        if (c.env)
            setenv("PORT", c.env, 1);
        else
            unsetenv("PORT");
        // The file is removed for each row, so a row without one does not see the file of the row
        // before.
        fs::remove(core_json);
        if (c.file)
            std::ofstream(core_json) << c.file;
        EXPECT_EQ(line1_port(), c.port) << (c.env ? c.env : "unset") << " / " << (c.file ? c.file : "none");
    }
    unsetenv("PORT");
    fs::remove(core_json);
}

TEST(Processes, ChildrenDoNotInheritTheCoreSockets)
{
    asio::io_context scratch;
    // The open listener gives this process a socket that a child could inherit; port 0 lets the
    // system pick a free one.
    asio::ip::tcp::acceptor listener(scratch, { asio::ip::address_v4::loopback(), 0 });
    auto out = fs::temp_directory_path() / ("fw-fds-" + random_id(8));
    // The shell lists its own open descriptors, where a socket shows up as a link starting with
    // "socket:". It writes to a .part file and renames it, so the final name appears only once the
    // list is complete.
    ASSERT_TRUE(start_detached("/bin/sh", { "-c", "for f in /proc/$$/fd/*; do readlink $f; done > " + out.string() + ".part; mv "
                                                   + out.string() + ".part " + out.string() }));
    // Waits up to about two seconds, since the detached child is not joined.
    for (int i = 0; i < 200 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    std::stringstream links;
    links << in.rdbuf();
    // An empty list would let the next check pass without having looked at anything.
    EXPECT_FALSE(links.str().empty());
    EXPECT_EQ(links.str().find("socket:"), std::string::npos) << links.str();
    fs::remove(out);
}

TEST(OutputDeviceKey, Table)
{
    // Special names match exactly: "source " with a blank and "Cable" with a capital fall through
    // to "realtek". After "dev:" the name is trimmed and lowered, Vietnamese letters included, and
    // a bare "dev:" gives an empty key instead of the fallback.
    EXPECT_EQ(output_device_key("source"), "");
    EXPECT_EQ(output_device_key("cable"), "cable input");
    EXPECT_EQ(output_device_key("dev: Loa ĐỎ Realtek "), "loa đỏ realtek");
    EXPECT_EQ(output_device_key("dev:"), "");
    EXPECT_EQ(output_device_key("source "), "realtek");
    EXPECT_EQ(output_device_key("Cable"), "realtek");
    EXPECT_EQ(output_device_key(""), "realtek");
}
