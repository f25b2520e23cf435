/*
 * Checks what reaches the app's log by causing errors and reading the file back as text. A LogTail
 * has to exist before anything is logged, since it holds the root the log is looked up under. One
 * test switches debug logging around three kinds of connection error. The other makes a profile
 * write fail through a file size limit set for the whole process and undone by scope.
 */
#include "base/app_log.hpp"
#include "base/paths.hpp"
#include "test_runtime.hpp"
#include "windows/browser_profile.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The log of a root of the test's own.
class LogTail {
public:
    fs::path file() const { return data_dir() / "fernwick.log"; }
    // A file that cannot be opened reads as an empty string, so a test that logged nothing fails
    // in its own checks and not here.
    std::string added() const
    {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const fs::path& root() const { return root_.path(); }

private:
    TestAppRoot root_;
};

TEST(AppLog, ConnectionErrorsOnlyWhileDebugLoggingIsOnAndNoOrderlyEnd)
{
    LogTail log;
    auto reset = make_error_code(boost::asio::error::connection_reset);
    set_app_debug_logging(false);
    log_app_connection_error(reset, "[Thử] khi tắt");
    set_app_debug_logging(true);
    log_app_connection_error(reset, "[Thử] khi bật");
    log_app_connection_error(make_error_code(boost::asio::error::eof), "[Thử] hết dòng");
    log_app_connection_error(make_error_code(boost::asio::error::operation_aborted), "[Thử] tự huỷ");
    set_app_debug_logging(false);
    auto added = log.added();
    // Matching starts at a closing bracket, so whatever stands before it on the line stays open,
    // while the line end is fixed.
    EXPECT_NE(added.find("] [Kết nối] [Thử] khi bật: Connection reset by peer\n"), std::string::npos) << added;
    for (auto absent : { "khi tắt", "hết dòng", "tự huỷ" })
        EXPECT_EQ(added.find(absent), std::string::npos) << absent << "\n" << added;
}

// As root no folder refuses a write, but the process's file size limit holds for root too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t most)
    {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        // Passing the limit raises SIGXFSZ, which by default ends the process; ignored, it lets
        // the write fail with an error.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit goes down. Lowering the hard one could not be undone without
        // privileges.
        rlimit limit { most, before_.rlim_max };
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit before_ {};
    void (*previous_handler_)(int) = nullptr;
};

TEST(BrowserProfile, AMarkThatCannotBeWrittenIsLogged)
{
    LogTail log;
    auto profile = log.root() / "profile";
    fs::create_directories(profile / "Default");
    // Larger than the limit below, which leaves the fresh log room for its line.
    rlim_t limit = 4096;
    std::string padding(limit * 2, 'x');
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // limit applies.
    std::ofstream(profile / "Default" / "Preferences") << R"({"pad":")" << padding << R"(","profile":{"exit_type":"Crashed"}})";
    {
        // The limit must be gone before the checks, whose own output may go to a file.
        FileSizeLimit small(limit);
        settle_profile_settings(profile);
    }
    auto added = log.added();
    EXPECT_NE(added.find("] [App LỖI] Không ghi được " + (profile / "Default" / "Preferences").string() + ": "), std::string::npos)
        << added;
}

} // namespace
