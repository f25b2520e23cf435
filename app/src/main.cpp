// Fernwick, the desktop control program: prepares the process, makes sure the
// web runtime is there, builds the shell and gives the main thread to its
// event loop.
#include "base/environment.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "ipc/ipc_command.hpp"
#include "base/app_log.hpp"
#include "platform/child_job.hpp"
#include "preview/capture.hpp"
#include "platform/single_instance.hpp"
#include "settings/settings.hpp"
#include "setup/runtime_check.hpp"
#include "setup/setup_hook.hpp"
#include "shell/app.hpp"
#include "shell/main_window.hpp"
#include "shell/run_on_main.hpp"
#include "shell/web_context.hpp"
#include "speech/speech_servers.hpp"
#include "ttview/capture_views.hpp"
#ifdef FW_TEST_HOOKS
#include "testing/control_socket.hpp"
#endif

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace {

void on_unexpected_fault()
{
    log_app_error(fault_description(std::current_exception(), "terminate"));
    std::abort();
}

[[noreturn]] void fatal(const std::string& text)
{
    log_app_error(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::_Exit(101);
}

struct ContextJob {
    std::optional<AppContext> context;
    std::string fault;
};

void* build_context_thread(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_app_context(embedded_front_end());
    } catch (const std::exception& error) {
        job->fault = error.what();
        log_app_error(fault_description(std::current_exception(), "build_app_context"));
    }
    return nullptr;
}

AppContext obtain_app_context()
{
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, build_context_thread, &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "Fernwick: %s\n", job.fault.c_str());
        std::_Exit(101);
    }
    return std::move(*job.context);
}

gboolean on_stop_signal(gpointer)
{
    request_app_exit();
    return G_SOURCE_CONTINUE;
}

struct SetupJob {
    App* app;
    std::vector<std::string> start_args;
};

gboolean run_setup(gpointer data)
{
    std::unique_ptr<SetupJob> job(static_cast<SetupJob*>(data));
    run_background_servers(*job->app, std::move(job->start_args));
    return G_SOURCE_REMOVE;
}

}

int main(int argc, char** argv)
{
    set_app_debug_logging(environment::debug_logging());
    start_app_runtime();
    {
        std::error_code ignored;
        std::filesystem::create_directories(data_dir(), ignored);
    }
    std::set_terminate(on_unexpected_fault);

    if (!gtk_init_check(&argc, &argv))
        fatal("không chạy được Fernwick: cannot open display");
    if (!ensure_web_runtime())
        return 0;

    std::vector<std::string> start_args(argv, argv + argc);
    set_invoke_handler(handle_invoke);

    AppContext context = obtain_app_context();

    SecondStart this_start { start_args, {} };
    if (char* cwd = ::getcwd(nullptr, 0)) {
        this_start.cwd = cwd;
        std::free(cwd);
    }
    InstanceClaim claim = claim_single_instance(this_start);
    if (claim.role == InstanceRole::handed_over)
        std::_Exit(0);
    // Said, not swallowed: a restart after an update would otherwise end without a trace.
    if (claim.role == InstanceRole::unanswered)
        fatal("Fernwick đang chạy nhưng không nhận lần mở này, hãy mở lại sau giây lát");

    static App app;
    app.context = &context;
    make_web_context(app);
    serve_second_starts(claim, [](SecondStart start) {
        post_to_main([start = std::move(start)] { on_second_instance(app, start.args, start.cwd); });
    });
#ifdef FW_TEST_HOOKS
    start_test_control(app);
#endif
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
    g_idle_add(run_setup, new SetupJob { &app, std::move(start_args) });
    gtk_main();

    end_speech_servers();
    // Nothing the user changed is lost at the end, even inside the quiet time.
    flush_settings();
    // The private display is one of the helpers: no preview may be on it when it ends.
    stop_all_captures(std::chrono::milliseconds(2000));
    // Helper programs end with the program however it was asked to end.
    kill_job_children();
    kill_capture_browsers();
    std::_Exit(0);
}
