/*
 * Puts the shared hooks in place and then starts the servers, the window and the core supervision.
 * The app handle and the core and line watch hooks come first, so that whatever starts later finds
 * them filled; the supervision is spawned, so this call does not wait for the core.
 */
#include "setup/setup_hook.hpp"

#include "base/runtime.hpp"
#include "core/core_hooks.hpp"
#include "setup/exit.hpp"
#include "setup/services.hpp"
#include "setup/supervisor.hpp"
#include "shell/main_window.hpp"
#include "windows/game_windows.hpp"

void run_background_servers(App& app, std::vector<std::string> start_args)
{
    set_global_app_handle(&app);
    set_core_hooks(CoreHooks { .close_all_game_windows = [] { return destroy_all_game_windows(); }, .forget_reader_voices = clear_reader_voice_sent });
    fill_line_watch_hooks();
    auto args = start_args;
    block_on(run_preview_server(), "run_preview_server");
    block_on(run_remote_server(), "run_remote_server");
    set_close_request_task(handle_close_request);
    // Holds a reference to app, so the App must outlive every call of this function.
    app.quit_for_update = [&app] { spawn_task(quit_app(app), "quit_app"); };
    create_main_window(app);
    spawn_task(supervise_core(&app, std::move(args)), "supervise_core");
}
