/*
 * Holds the program-wide state of the shell: the command handler, the app handle and the quitting
 * flag. The handle is atomic and the flag is under a mutex, so both can be read from any thread;
 * the handler has no lock and must be set before other threads could use it.
 */
#include "shell/app.hpp"

#include "shell/run_on_main.hpp"

#include <mutex>

namespace {

InvokeHandler registered_handler;
std::atomic<App*> app_slot { nullptr };
std::mutex quitting_lock;
bool quitting = false;

}

void set_invoke_handler(InvokeHandler handler)
{
    registered_handler = std::move(handler);
}

const InvokeHandler& invoke_handler()
{
    return registered_handler;
}

App* global_app_handle()
{
    return app_slot.load();
}

void set_global_app_handle(App* app)
{
    App* empty = nullptr;
    // Exchanges only against null: the first handle stays and later calls change nothing.
    app_slot.compare_exchange_strong(empty, app);
}

GtkWindow* find_window(App& app, const std::string& label)
{
    auto found = app.windows.find(label);
    return found == app.windows.end() ? nullptr : found->second;
}

WebKitWebView* window_web_view(GtkWindow* window)
{
    if (!window)
        return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

bool app_quitting()
{
    std::lock_guard guard(quitting_lock);
    return quitting;
}

void set_app_quitting()
{
    std::lock_guard guard(quitting_lock);
    quitting = true;
}

void request_app_exit()
{
    // The flag is set before the loop is told to stop, so a close request handled in between
    // already sees it.
    set_app_quitting();
    post_to_main([] { gtk_main_quit(); });
}
