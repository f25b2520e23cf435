/*
 * Tests whether two files are on disk, WebKit's web process helper and the program's web
 * extension, and reports when either is absent. missing_web_runtime_parts collects the absent
 * paths; ensure_web_runtime returns true on an empty list, and otherwise puts the same list into
 * the log and a modal box before it returns false. GTK must be initialised before that box is
 * shown.
 */
#include "setup/runtime_check.hpp"

#include "base/app_log.hpp"
#include "shell/app_context.hpp"
#include "shell/web_context.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <system_error>

#ifndef FW_WEBKIT_HELPER_DIR
#define FW_WEBKIT_HELPER_DIR "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"
#endif

namespace {

void show_error_box(const std::string& text)
{
    // The text is passed through "%s", so a percent sign in a path is not taken as a format.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(product_name).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

}

std::vector<std::filesystem::path> missing_web_runtime_parts()
{
    std::vector<std::filesystem::path> missing;
    for (auto part : { std::filesystem::path(FW_WEBKIT_HELPER_DIR) / "WebKitWebProcess",
                       web_extension_dir() / web_extension_file }) {
        // The error_code overload does not throw; a path that cannot be examined counts as
        // missing.
        std::error_code error;
        if (!std::filesystem::is_regular_file(part, error))
            missing.push_back(part);
    }
    return missing;
}

bool ensure_web_runtime()
{
    auto missing = missing_web_runtime_parts();
    if (missing.empty())
        return true;
    std::string names;
    for (const auto& part : missing)
        names += "\n" + part.string();
    append_app_log(fmt::format("[WebKit] thiếu thành phần:{}", names));
    show_error_box(fmt::format("Máy chưa có đủ thành phần WebKitGTK mà Fernwick cần.\n\nHãy cài lại Fernwick "
                               "(gói libwebkit2gtk-4.1-0) rồi mở lại. Thiếu:{}",
                               names));
    return false;
}
