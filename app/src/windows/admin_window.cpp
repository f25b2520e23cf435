#include "windows/admin_window.hpp"

#include "base/files.hpp"
#include "shell/app.hpp"
#include "shell/run_on_main.hpp"

#include <fmt/format.h>

namespace {

struct AdminLabel {
    App* app;
    std::string label;
};

void forget_window(GtkWidget* widget, gpointer data)
{
    auto* known = static_cast<AdminLabel*>(data);
    auto found = known->app->windows.find(known->label);
    if (found != known->app->windows.end() && GTK_WIDGET(found->second) == widget)
        known->app->windows.erase(found);
}

// A new label even for two calls within one millisecond.
std::string free_label(App& app, std::int64_t now)
{
    std::string label = fmt::format("admin-{}", now);
    while (app.windows.contains(label))
        label = fmt::format("admin-{}", ++now);
    return label;
}

void make_admin_window(App& app, std::int64_t now, const std::string& address)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window)
        return;
    gtk_window_set_title(GTK_WINDOW(window), "Bảng điều khiển game");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 860);
    // The game windows' page rules: sound starts without a click, no pop-ups.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // No bridge host is attached: the core's page gets no way into the program.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    std::string label = free_label(app, now);
    app.windows[label] = GTK_WINDOW(window);
    g_signal_connect_data(window, "destroy", G_CALLBACK(forget_window), new AdminLabel { &app, label },
                          [](gpointer data, GClosure*) { delete static_cast<AdminLabel*>(data); }, GConnectFlags(0));
    webkit_web_view_load_uri(view, address.c_str());
    gtk_widget_show_all(window);
}

}

std::string admin_window_address(std::uint16_t port)
{
    return fmt::format("http://127.0.0.1:{}/admin", port);
}

asio::awaitable<void> open_admin_window(std::uint16_t port)
{
    App* app = global_app_handle();
    if (!app)
        co_return;
    std::int64_t now = now_ms();
    std::string address = admin_window_address(port);
    // Named first: a capturing lambda made inside co_await is not safe with this compiler.
    auto make = [app, now, address] { make_admin_window(*app, now, address); };
    co_await run_on_main(std::move(make));
}
