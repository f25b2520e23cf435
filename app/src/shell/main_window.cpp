/*
 * Builds the main window around the front-end's web view and ties its theme, stored bounds and
 * closing to GTK's signals. create_main_window reads the saved placement, registers the window
 * under "main", starts loading the page and connects the handlers. on_first_map then notes the
 * bounds the window was shown with, and on_configure compares later reports with them before it
 * changes the settings. Other code finds the window through App::windows; on_destroy takes it out
 * there, so a second start of the program can build a new one.
 */
#include "shell/main_window.hpp"

#include "settings/settings.hpp"
#include "shell/program_icon.hpp"
#include "shell/run_on_main.hpp"
#include "shell/web_context.hpp"
#include "shell/window_bounds.hpp"

#include <cmath>
#include <optional>

namespace {

// The toolkit's dark preference as found before the program first sets it. apply_window_theme
// writes the same GTK property, so a later reading would return the program's own choice instead
// of the system's.
std::optional<gboolean> system_prefers_dark;

void remember_system_theme()
{
    if (system_prefers_dark)
        return;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_prefers_dark = dark;
}

CloseRequestTask close_request_task;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    // FALSE lets GTK go on and destroy the window; the TRUE returns below keep it open while the
    // close task or the exit request does its work.
    if (app_quitting())
        return FALSE;
    if (!close_request_task) {
        request_app_exit();
        return TRUE;
    }
    spawn_task(close_request_task(*static_cast<App*>(data)), "handle_close_request");
    return TRUE;
}

// Where the window is and its size, in the saved form; none while it is minimised,
// maximised or full screen, whose bounds are not kept.
std::optional<Json> bounds_now(GtkWidget* widget)
{
    GtkWindow* window = GTK_WINDOW(widget);
    GdkWindow* native = gtk_widget_get_window(widget);
    if (!native)
        return std::nullopt;
    auto state = gdk_window_get_state(native);
    if (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
        return std::nullopt;
    int scale = gtk_widget_get_scale_factor(widget);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    // GTK gives logical pixels. At scale 2 a place of 100, 50 is stored as 200, 100, while a width
    // of 1320 is passed as 2640 and divided back to 1320.
    return main_bounds_value(std::int64_t(x) * scale, std::int64_t(y) * scale, double(width) * scale,
                             double(height) * scale, scale > 0 ? double(scale) : 1.0);
}

// The bounds the window was shown with, until it first reports others: the
// toolkit reports the same place again (giving the window its icon does), and
// that is no change of the user's to save.
std::optional<Json> shown_bounds;

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer)
{
    auto bounds = bounds_now(widget);
    if (!bounds)
        return FALSE;
    if (shown_bounds) {
        if (*bounds == *shown_bounds)
            return FALSE;
        // After the first real change the comparison ends for good, so moving the window back to
        // where it started is saved too.
        shown_bounds.reset();
    }
    settings_load();
    bool changed = false;
    settings_update([&](Json& settings) {
        if (settings["mainBounds"] != *bounds) {
            settings["mainBounds"] = *bounds;
            changed = true;
        }
    });
    if (changed)
        mark_settings_dirty();
    return FALSE;
}

// The icon is given once the window is on screen; windows made later take it as
// the default.
gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer)
{
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), nullptr);
    shown_bounds = bounds_now(widget);
    set_program_icon(GTK_WINDOW(widget));
    return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data)
{
    auto* app = static_cast<App*>(data);
    // The entry goes only if it still names this very window, so a late destroy cannot remove a
    // newer one.
    auto found = app->windows.find("main");
    if (found != app->windows.end() && GTK_WIDGET(found->second) == widget)
        app->windows.erase(found);
}

}

void apply_window_theme(const std::string& theme)
{
    App* app = global_app_handle();
    if (!app)
        return;
    auto apply = [app, theme] {
        if (!find_window(*app, "main"))
            return;
        remember_system_theme();
        // "system" leaves this remembered value as it is, so going from dark back to system
        // restores what was found at the start.
        gboolean dark = *system_prefers_dark;
        switch (theme_from_text(theme)) {
        case WindowTheme::dark: dark = TRUE; break;
        case WindowTheme::light: dark = FALSE; break;
        case WindowTheme::system: break;
        }
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    };
    // From the window's creation it runs at once, before the window is shown;
    // from a task it goes to the main thread.
    if (g_main_context_is_owner(g_main_context_default()))
        apply();
    else
        post_to_main(std::move(apply));
}

void set_close_request_task(CloseRequestTask task)
{
    close_request_task = std::move(task);
}

void create_main_window(App& app)
{
    if (find_window(app, "main"))
        return;
    remember_system_theme();
    auto placement = read_main_bounds(settings_get("mainBounds"));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window)
        return;
    gtk_window_set_title(GTK_WINDOW(window), std::string(product_name).c_str());
    GdkGeometry limits {};
    limits.min_width = 1000;
    limits.min_height = 640;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window), int(std::lround(placement.width)),
                                int(std::lround(placement.height)));
    WebKitWebView* view = make_front_end_view(app);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    app.windows["main"] = GTK_WINDOW(window);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &app);
    webkit_web_view_load_uri(view, (std::string(front_end_prefix) + "index.html").c_str());

    // The stored place is in physical pixels and gtk_window_move takes logical ones: 200 at scale
    // 2 moves to 100.
    if (placement.x && placement.y) {
        int scale = gtk_widget_get_scale_factor(window);
        gtk_window_move(GTK_WINDOW(window), *placement.x / std::max(scale, 1), *placement.y / std::max(scale, 1));
    }
    Json theme = settings_get("theme");
    apply_window_theme(theme.is_string() ? theme.get<std::string>() : "system");
    // Connected before the window is shown, so that the first map event is not missed.
    g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), nullptr);
    gtk_widget_show_all(window);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &app);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &app);
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&)
{
    GtkWindow* window = find_window(app, "main");
    if (!window) {
        create_main_window(app);
        return;
    }
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
}
