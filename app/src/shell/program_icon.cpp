/*
 * Decodes the embedded PNG with a GdkPixbufLoader and hands the picture to GTK; a decoding error
 * is logged, and the loader is released on success and failure alike.
 */
#include "shell/program_icon.hpp"

#include "base/app_log.hpp"
#include "base/embedded.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

FW_DECLARE_EMBEDDED(program_icon);

bool set_program_icon(GtkWindow* shown)
{
    auto bytes = embedded_program_icon("icon.png");
    if (!bytes)
        return false;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    bool read = loader
        && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), &error)
        && gdk_pixbuf_loader_close(loader, &error);
    // The loader owns this picture, so GTK must be given it before the loader is released;
    // afterwards the pointer is only compared with null.
    GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon) {
        gtk_window_set_default_icon(icon);
        gtk_window_set_icon(shown, icon);
    }
    if (error) {
        log_app_error(fmt::format("icon.png: {}", error->message));
        g_error_free(error);
    }
    if (loader) {
        if (!read)
            gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
    return icon != nullptr;
}
