/*
 * Exercises small decisions of the desktop side, such as which addresses may open and what the
 * close dialog says, as plain calls with literal text, and runs real processes for the command
 * capture and the child jobs. In the cable path a command's outcome becomes a verdict string,
 * which a second function turns into the JSON reply. The process tests need sh, sleep, head and
 * /proc, and the job test polls with a deadline instead of trusting a fixed delay.
 */
#include "ipc/cable_channel.hpp"
#include "ipc/system_channels.hpp"
#include "platform/child_job.hpp"
#include "platform/command_output.hpp"
#include "setup/exit.hpp"
#include "windows/frame_presets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;

TEST(ExtOpen, OnlyTheHttpsSchemeInAnyCase)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://example.com", true }, { "HTTPS://EXAMPLE.COM", true }, { "hTtPs://x", true }, { "https://", true },
        { "https:/", false }, { "http://example.com", false }, { "file:///etc/passwd", false }, { " https://x", false },
        { "", false }, { "javascript:alert(1)", false },
    };
    for (const auto& [address, secure] : cases)
        EXPECT_EQ(is_secure_address(address), secure) << address;
}

TEST(CableInstall, VerdictsAndTheirReplies)
{
    // A verdict that starts with lowercase loi is a failure, and what follows is trimmed into the
    // message. A blank one gets the fixed pactl message. The other texts here count as success,
    // even Loi with a capital, so whoever writes a verdict must keep the exact prefix.
    const std::pair<const char*, const char*> cases[] = {
        { "ok 0", R"({"ok":true})" },
        { "ok 1", R"({"ok":true})" },
        { "  \n", R"({"ok":false,"error":"Chưa tạo được cáp ảo: không chạy được pactl của trình âm thanh (PulseAudio hoặc PipeWire)."})" },
        { "loi    mất mạng   ", R"({"ok":false,"error":"Lỗi cài VB-Cable: mất mạng"})" },
        { "loi", R"({"ok":false,"error":"Lỗi cài VB-Cable: "})" },
        { "Loi x", R"({"ok":true})" },
        { "LOI x", R"({"ok":true})" },
    };
    for (const auto& [verdict, reply] : cases)
        EXPECT_EQ(cable_install_reply(verdict).dump(), reply) << verdict;
}

TEST(CableInstall, TheToolsOutcomeBecomesTheVerdict)
{
    CommandOutcome not_started;
    EXPECT_EQ(cable_verdict(not_started), "");
    CommandOutcome timed_out;
    timed_out.started = true;
    EXPECT_EQ(cable_verdict(timed_out), "");
    CommandOutcome done;
    done.started = done.finished = true;
    done.output = "27\n";
    EXPECT_EQ(cable_verdict(done), "ok 0");
    // pactl's English stays out of the verdict, which the user reads.
    const std::tuple<const char*, const char*, int, const char*> failures[] = {
        { "Connection failure: Connection refused\npa_context_connect() failed: Connection refused\n", "", 1,
          "loi không kết nối được trình âm thanh, hãy bật PulseAudio/PipeWire rồi thử lại" },
        { "Failure: Module initialization failed\n", "", 1,
          "loi trình âm thanh không tạo được cáp ảo (pactl thoát mã 1), xem chi tiết ở trang Nhật ký" },
        { "", "27\n", 2, "loi trình âm thanh không tạo được cáp ảo (pactl thoát mã 2), xem chi tiết ở trang Nhật ký" },
    };
    // done keeps started and finished from above, so these cases differ by exit code and text
    // alone. A number on standard output does not rescue a non-zero exit, as the last case shows
    // with 27 and code 2.
    for (const auto& [errors, output, code, verdict] : failures) {
        done.errors = errors;
        done.output = output;
        done.exit_code = code;
        EXPECT_EQ(cable_verdict(done), verdict) << errors;
    }
}

TEST(CommandCapture, GathersStreamsAndExitCode)
{
    auto outcome = run_command_capture({ "sh", "-c", "printf out; printf err >&2; exit 3" }, 10s);
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_EQ(outcome.output, "out");
    EXPECT_EQ(outcome.errors, "err");

    // A tool that is not found counts as not started, with the reason in start_error, and not as a
    // run that ended with a shell's code 127.
    auto missing = run_command_capture({ "fw-no-such-tool-anywhere" }, 10s);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.start_error.empty());

    // The output is cut to command_output_limit, yet the child still gets to its end, so a
    // talkative tool is not reported as timed out.
    auto big = run_command_capture({ "sh", "-c", "head -c 1000000 /dev/zero" }, 10s);
    EXPECT_TRUE(big.finished);
    EXPECT_EQ(big.output.size(), command_output_limit);

    auto slow = run_command_capture({ "sleep", "5" }, 50ms);
    EXPECT_TRUE(slow.started);
    EXPECT_FALSE(slow.finished);
}

TEST(CloseDialog, TheMessageFollowsWhatIsOpen)
{
    const std::string tail = "\"Đóng app, lõi chạy ngầm\": mở lại app là điều khiển tiếp.\n"
                             "\"Tắt hết\": tắt game, lõi và cửa sổ game.";
    EXPECT_EQ(close_dialog_text(false, false, false), "Đóng app thế nào?\n\n" + tail);
    EXPECT_EQ(close_dialog_text(true, true, true),
              "ĐANG LIVE. Đóng app thế nào?\n\n"
              "Đóng app sẽ đóng luôn cửa sổ game → live mất tiếng/hình.\n"
              "Đang bắt TikTok trực tiếp trên máy → đóng app sẽ ngắt bắt trên máy (trừ khi đã lưu khoá Euler dự phòng).\n"
                  + tail);

    // The JSON boolean true is what counts: the text "true" and the number 1 do not, and an
    // element that is no object is passed over. A reply that is not an array reads as not live.
    const std::pair<const char*, bool> answers[] = {
        { R"([{"connected": true}])", true },
        { R"([{"connected": false}, 3, {"connected": true}])", true },
        { R"([{"connected": "true"}, {"connected": 1}, {}])", false },
        { R"({"connected": true})", false },
        { "[]", false },
    };
    for (const auto& [lines, live] : answers)
        EXPECT_EQ(any_line_live(nlohmann::ordered_json::parse(lines)), live) << lines;
    EXPECT_FALSE(any_line_live(std::unexpected(std::string("Lõi chưa chạy"))));
}

TEST(FramePreset, ThreePresetsAndTheOlderName)
{
    // A value that is no known name, null and a number included, falls back to 1080x1920.
    const std::pair<nlohmann::ordered_json, const char*> cases[] = {
        { "1920x1080", "1920x1080" }, { "1280x720", "1920x1080" }, { "1080x1080", "1080x1080" },
        { "1080x1920", "1080x1920" }, { "720x1280", "1080x1920" }, { nullptr, "1080x1920" }, { 1080, "1080x1920" },
    };
    for (const auto& [frame, preset] : cases)
        EXPECT_EQ(frame_preset_of(frame), preset) << frame.dump();
}

bool process_alive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may itself hold ") ", so the last one is searched for; in
    // "12 (sh) S 1" the state letter S sits two past it. Z is a process that has ended but is not
    // yet reaped, counted here as dead.
    auto close = text.rfind(") ");
    return !text.empty() && close != std::string::npos && text[close + 2] != 'Z';
}

template<class Check>
bool eventually(Check check)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (check())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ChildJob, OwnGroupKilledWithItsWorkersAndReaped)
{
    char folder[] = "/tmp/fw-job-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string pid_file = std::string(folder) + "/worker.pid";
    // The relative worker.pid lands in folder only if the child starts there. The shell's wait
    // keeps it alive beside its background sleep, which leaves two processes in the group to kill.
    auto child = spawn_job_child({ { "sh", "-c", "sleep 300 & echo $! > worker.pid; wait" }, {}, folder, {} });
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(::getpgid(child->pid), child->pid);
    int worker = 0;
    // The file can exist before the number is in it; a failed read just tries again.
    ASSERT_TRUE(eventually([&] {
        std::ifstream file(pid_file);
        return bool(file >> worker);
    }));
    EXPECT_EQ(::getpgid(worker), child->pid);
    EXPECT_TRUE(job_child_running(*child));

    kill_job_child(*child);
    EXPECT_TRUE(eventually([&] { return !job_child_running(*child) && !process_alive(child->pid); }));
    EXPECT_TRUE(eventually([&] { return !process_alive(worker); }));
    // Once reaped its numbers are nobody's: a later kill signals nothing.
    kill_job_child(*child);
    std::filesystem::remove_all(folder);
}

TEST(ChildJob, AStartThatFailsSaysWhy)
{
    auto missing = spawn_job_child({ { "fw-no-such-helper-anywhere" }, {}, {}, {} });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto bad_folder = spawn_job_child({ { "true" }, {}, "/fw/no/such/folder", {} });
    ASSERT_FALSE(bad_folder);
    EXPECT_EQ(bad_folder.error(), "No such file or directory");
}

}
