// FernwickCore: hands over to the desktop program when it lies beside us,
// otherwise builds the runtime and runs the start-up until Ctrl+C.
#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/task.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/self_path.hpp"
#include "runtime/startup.hpp"
#include "server/connection_loops.hpp"
#include "script/jsrt/jsrt.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>
#include <unistd.h>

namespace {

// Hands over when the desktop program is beside the core; gives true when the core must end.
bool hand_over_to_desktop(const std::optional<std::filesystem::path>& exe)
{
    if (no_browser_set())
        return false;
    if (!exe || !exe->has_parent_path())
        return false;
    auto folder = exe->parent_path();
    auto desktop = folder / "Fernwick";
    // Only a program counts: a folder of that name would make the core vanish without a trace.
    if (!is_executable_file(desktop))
        return false;
    // A program that would not start leaves the core to serve on its own, not to vanish.
    if (!start_detached(desktop, {}, folder)) {
        std::fprintf(stderr, "Không mở được %s: lõi tự chạy tiếp\n", desktop.c_str());
        return false;
    }
    return true;
}

std::size_t worker_count()
{
    constexpr std::string_view name = "FW_WORKER_THREADS";
    if (!setting_present(name)) {
        auto cores = std::thread::hardware_concurrency();
        return cores ? cores : 1;
    }
    auto count = number_setting(name, 1, 4096);
    if (!count) {
        std::fprintf(stderr, "FW_WORKER_THREADS phải là số nguyên lớn hơn 0 (đang là \"%s\")\n", setting_raw(name).c_str());
        std::exit(2);
    }
    return static_cast<std::size_t>(*count);
}

void log_panic()
{
    std::string description = "lỗi không rõ";
    if (auto fault = std::current_exception()) {
        try {
            std::rethrow_exception(fault);
        } catch (std::exception const& error) {
            int status = 0;
            char* type = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
            description = std::string(status == 0 && type ? type : typeid(error).name()) + ": " + error.what();
            std::free(type);
        } catch (...) {
            description = "lỗi không rõ (không phải std::exception)";
        }
    }
    log_line("warn", "[LỖI] " + description);
    std::abort();
}

// A pool that gets too few threads here tries again when it is used.
void start_core_threads()
{
    if (start_blocking_pool() == 0)
        log_line("warn", "[LỖI] Không tạo được luồng nào cho việc chạy nền; sẽ thử lại khi cần");
    auto started = [](const char* what, auto&& start) {
        try {
            start();
        } catch (...) {
            log_line("warn", fmt::format("[LỖI] Không tạo được luồng cho {}: {}; sẽ thử lại khi cần", what, fault_text(std::current_exception())));
        }
    };
    started("việc ghi file", [] { start_file_writer(); });
    started("các kết nối", [] { start_connection_loops(); });
}

} // namespace

int main()
{
    set_debug_logging(flag_setting("FW_LOG_DEBUG"));
    auto exe = own_executable_path();
    if (hand_over_to_desktop(exe))
        return 0;
    set_core_root(exe && exe->has_parent_path() ? exe->parent_path() : std::filesystem::path("."));

    auto workers = worker_count();
    // The engine starts from the library the build compiled, which still takes a few
    // milliseconds; the ports open meanwhile and each line waits for it only when it
    // makes its script machine.
    // Code made for another build of the engine is left unused: the engine then compiles
    // the scripts itself, only slower.
    (void)jsrt::use_prebuilt_code(jsrt::prebuilt_code());
    jsrt::start_engine_early();
    static asio::io_context runtime(static_cast<int>(workers));
    set_core_runtime(runtime);
    std::set_terminate(log_panic);

    // The threads that the core's work runs on are made now, while the system has them to
    // give; made at the first use, one refused would have failed that use.
    start_core_threads();

    auto work = asio::make_work_guard(runtime);
    for (std::size_t i = 0; i < workers; ++i)
        std::thread([] { run_logging_faults(core_runtime()); }).detach();

    std::promise<int> finished;
    asio::co_spawn(runtime, core_startup(), [&](std::exception_ptr fault) {
        if (fault)
            log_line("warn", "[LỖI] " + fault_text(fault));
        finished.set_value(fault ? 1 : 0);
    });
    int code = finished.get_future().get();
    std::fflush(stdout);
    std::fflush(stderr);
    // Downloads and listings still running would go on without anyone to read them,
    // and what they started with them.
    end_child_processes();
    // Line threads, the writer and the workers are still running; end them all with the
    // process instead of tearing down globals underneath them.
    ::_exit(code);
}
