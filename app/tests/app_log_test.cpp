#include "base/app_log.hpp"
#include "base/paths.hpp"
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

// The data folder is the process's own once anything asked for it (other tests of this
// binary may have), so a test reads only what it added to the log.
class LogTail {
public:
    LogTail()
    {
        root_ = fs::temp_directory_path() / ("fw-app-log-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "data");
        ::setenv("FERNWICK_DIR", root_.c_str(), 1);
        fs::create_directories(data_dir());
        std::error_code ignored;
        auto size = fs::file_size(file(), ignored);
        start_ = ignored ? 0 : size;
    }
    ~LogTail() { fs::remove_all(root_); }

    fs::path file() const { return data_dir() / "fernwick.log"; }
    std::uintmax_t start() const { return start_; }
    std::string added() const
    {
        std::ifstream in(file());
        in.seekg(static_cast<std::streamoff>(start_));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    std::uintmax_t start_ = 0;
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
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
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
    // Larger than the limit below, which leaves the log room for its line.
    auto limit = log.start() + 4096;
    std::string padding(limit * 2, 'x');
    std::ofstream(profile / "Default" / "Preferences") << R"({"pad":")" << padding << R"(","profile":{"exit_type":"Crashed"}})";
    {
        FileSizeLimit small(limit);
        settle_profile_settings(profile);
    }
    auto added = log.added();
    EXPECT_NE(added.find("] [App LỖI] Không ghi được " + (profile / "Default" / "Preferences").string() + ": "), std::string::npos)
        << added;
}

} // namespace
