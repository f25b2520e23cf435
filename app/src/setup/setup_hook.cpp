#include "setup/setup_hook.hpp"

#include "base/runtime.hpp"
#include "setup/exit.hpp"
#include "setup/services.hpp"
#include "setup/supervisor.hpp"
#include "shell/main_window.hpp"

void run_background_servers(App& app, std::vector<std::string> start_args)
{
    set_global_app_handle(&app);
    auto args = start_args;
    block_on(run_preview_server(), "run_preview_server");
    block_on(run_remote_server(), "run_remote_server");
    set_close_request_task(handle_close_request);
    create_main_window(app);
    spawn_task(supervise_core(&app, std::move(args)), "supervise_core");
}
