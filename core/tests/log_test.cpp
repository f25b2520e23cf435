/*
 * Sends lines through log_line and checks what reaches the log file and standard output: the cap
 * on repeated lines, the change to a fresh file at a size, the debug switch and the cut of long
 * lines. The first test sets its limits in the environment before open_log_file and then reads the
 * files back. The other two capture standard output instead. The debug switch belongs to the
 * process, so the test that turns it on leaves it off.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty text, so a missing log shows as a failed count or
// search.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

} // namespace

// One test: the log file is process-wide, opened once.
TEST(Log, RepeatedLinesAreCappedAndTheFileIsSetAsideAtItsSize)
{
    // The process number keeps test runs side by side out of each other's folder.
    auto folder = fs::temp_directory_path() / ("fw-log-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    ::setenv("FW_LOG_ROTATE_BYTES", "20000", 1);
    ::setenv("FW_LOG_REPEAT_WINDOW_MS", "300", 1);
    open_log_file(folder);
    auto log = folder / "fernwick.log";

    for (int i = 0; i < 500; ++i)
        log_line("log", "[Line 1] lỗi trong hẹn giờ: boom");
    log_line("log", "một dòng khác");
    auto text = read_text(log);
    EXPECT_EQ(count_of(text, "lỗi trong hẹn giờ: boom"), 20u);
    EXPECT_EQ(count_of(text, "một dòng khác"), 1u);

    // When the window is over, what was left out is told in one line.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The sleep of 400 ms outlasts the window of 300 ms. The number told is 500 sent less 20
    // written, so 480.
    log_line("log", "sau cửa sổ");
    text = read_text(log);
    EXPECT_NE(text.find("[Nhật ký] Bỏ bớt 480 dòng lặp lại: [Line 1] lỗi trong hẹn giờ: boom\n"), std::string::npos) << text;

    // Distinct lines past the size: the file is set aside once and a fresh one goes on.
    for (int i = 0; i < 1000; ++i)
        log_line("log", "dòng số " + std::to_string(i));
    EXPECT_TRUE(fs::exists(folder / "fernwick.log.1"));
    // The 200 bytes on top leave room for the file to end somewhat past the set size.
    EXPECT_LE(fs::file_size(log), 20000u + 200u);
    EXPECT_LE(fs::file_size(folder / "fernwick.log.1"), 20000u + 200u);
    // Finding the heading at position 0 means that the fresh file begins with it.
    EXPECT_EQ(read_text(log).rfind("=== Fernwick (", 0), 0u);
    EXPECT_NE(read_text(log).find("dòng số 999\n"), std::string::npos);
    fs::remove_all(folder);
}

TEST(Log, DebugLinesAreWrittenOnlyWhileDebugLoggingIsOn)
{
    testing::internal::CaptureStdout();
    set_debug_logging(false);
    log_line("debug", "[Thử] lỗi kết nối khi tắt");
    set_debug_logging(true);
    log_line("debug", "[Thử] lỗi kết nối khi bật");
    set_debug_logging(false);
    log_line("debug", "[Thử] lỗi kết nối khi tắt lại");
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "[Thử] lỗi kết nối khi bật\n"), 1u) << out;
    // The words "khi tắt" occur in the first message and in the third, so one count covers the
    // time before and the time after.
    EXPECT_EQ(count_of(out, "khi tắt"), 0u) << out;
}

TEST(Log, ALongLineIsCutAtACharacterAndSaysHowMuch)
{
    struct Case {
        std::string message;
        std::string written;
    };
    // Exactly 4096 bytes still pass whole; one more byte brings the cut and its note.
    std::string ascii(4096, 'a');
    // 4095 + 3 + 2 = 4100 bytes. The cut falls before the three-byte letter, so 5 bytes are
    // reported.
    std::string split = std::string(4095, 'a') + "ế" + "bc"; // the character would straddle the bound
    // The search for the start of a character goes back three bytes at most, from 4096 to 4093,
    // which leaves 907 of 5000.
    std::string garbage(5000, '\x80'); // no UTF-8 at all: cut at the bound
    Case cases[] = {
        { ascii, ascii },
        { ascii + "b", ascii + "… (cắt bớt 1 byte)" },
        { split, std::string(4095, 'a') + "… (cắt bớt 5 byte)" },
        { garbage, std::string(4093, '\x80') + "… (cắt bớt 907 byte)" },
    };
    for (auto const& [message, written] : cases) {
        testing::internal::CaptureStdout();
        log_line("log", message);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), written + "\n") << message.size();
    }
}
