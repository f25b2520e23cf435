#include "shell/dialogs.hpp"

#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "shell/run_on_main.hpp"

#include <gtk/gtk.h>

namespace {

constexpr const char* answer_key = "fw-answer";

// The way back to the awaiting task; given once, by the dialog's response or,
// failing that, when the dialog object goes away.
template<class Value>
struct OneShot {
    std::move_only_function<void(Value)> deliver;
    bool given = false;

    void give(Value value)
    {
        if (given)
            return;
        given = true;
        deliver(std::move(value));
    }

    static void attach(gpointer object, OneShot* shot)
    {
        g_object_set_data_full(G_OBJECT(object), answer_key, shot, [](gpointer data) {
            auto* pending = static_cast<OneShot*>(data);
            pending->give(Value {});
            delete pending;
        });
    }

    static OneShot* of(gpointer object)
    {
        return static_cast<OneShot*>(g_object_get_data(G_OBJECT(object), answer_key));
    }
};

// Runs `show` on the main loop with a one-shot that resumes the caller on its
// own executor; a one-shot never given is given the empty value when dropped.
template<class Value, class Show>
asio::awaitable<Value> await_main_loop_answer(Show show)
{
    // Kept out of the co_return expression, and the lambdas of the callers are
    // made before their await: g++ 12 mishandles both.
    Value answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
        [](auto handler, Show show) {
            post_to_main([handler = std::move(handler), show = std::move(show)]() mutable {
                auto executor = asio::get_associated_executor(handler);
                auto* shot = new OneShot<Value>;
                shot->deliver = [handler = std::move(handler), executor](Value value) mutable {
                    asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
                        std::move(handler)(std::move(value));
                    });
                };
                show(shot);
            });
        },
        asio::use_awaitable, std::move(show));
    co_return answer;
}

GtkWindow* main_window_or_null()
{
    App* app = global_app_handle();
    return app ? find_window(*app, "main") : nullptr;
}

// Room a window manager's title bar takes beside the title: the window's icon
// and its three buttons, with their padding.
constexpr int title_bar_furniture = 150;

int text_width(GtkWidget* widget, const std::string& text, bool bold)
{
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
    if (bold) {
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
    }
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
}

// A message dialog is as wide as its text and buttons need, as GTK makes it, but
// never so narrow that the window manager shortens its title ("Fer…ick" above a
// short question); its text starts at the left edge of its box instead of being
// centred in the width that wide buttons give, which left an empty gap beside it.
void fit_message_dialog(GtkWidget* dialog, const std::string& title)
{
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* child = children; child; child = child->next) {
        if (!GTK_IS_LABEL(child->data))
            continue;
        gtk_widget_set_halign(GTK_WIDGET(child->data), GTK_ALIGN_START);
        gtk_label_set_xalign(GTK_LABEL(child->data), 0.0f);
    }
    g_list_free(children);
    // Each button as wide as its own label: the widest one made all three as wide as it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* buttons = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (GTK_IS_BOX(buttons))
        gtk_box_set_homogeneous(GTK_BOX(buttons), FALSE);
    gtk_widget_set_size_request(dialog, text_width(dialog, title, true) + title_bar_furniture, -1);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer)
{
    if (auto* shot = OneShot<std::optional<int>>::of(dialog))
        shot->give(response == GTK_RESPONSE_DELETE_EVENT || response == GTK_RESPONSE_NONE ? std::nullopt
                                                                                           : std::optional<int>(response));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer)
{
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A non-local answer has no file name and counts as none.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    if (auto* shot = OneShot<std::optional<std::filesystem::path>>::of(dialog))
        shot->give(std::move(chosen));
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
}

}

asio::awaitable<std::optional<int>> ask_message_dialog(MessageDialogRequest request)
{
    auto show = [request = std::move(request)](OneShot<std::optional<int>>* shot) {
            GtkWindow* parent = main_window_or_null();
            GtkWidget* dialog = gtk_message_dialog_new(
                parent, parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0),
                request.kind == DialogKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                request.text.c_str());
            if (!dialog) {
                shot->give(std::nullopt);
                delete shot;
                return;
            }
            OneShot<std::optional<int>>::attach(dialog, shot);
            gtk_window_set_title(GTK_WINDOW(dialog), std::string(product_name).c_str());
            for (const auto& button : request.buttons)
                gtk_dialog_add_button(GTK_DIALOG(dialog), button.label.c_str(), button.response);
            fit_message_dialog(dialog, std::string(product_name));
            g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), nullptr);
            gtk_widget_show(dialog);
        };
    auto answer = co_await await_main_loop_answer<std::optional<int>>(std::move(show));
    co_return answer;
}

asio::awaitable<bool> show_confirm_dialog(std::string message, std::string detail, bool warning)
{
    MessageDialogRequest request;
    request.text = detail.empty() ? message : message + "\n\n" + detail;
    request.kind = warning ? DialogKind::warning : DialogKind::information;
    request.buttons = { { "Đồng ý", GTK_RESPONSE_OK }, { "Huỷ", GTK_RESPONSE_CANCEL } };
    auto answer = co_await ask_message_dialog(std::move(request));
    co_return answer == GTK_RESPONSE_OK;
}

std::optional<std::filesystem::path> save_dialog_start_folder()
{
    const gchar* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    if (!desktop || !*desktop)
        return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(desktop, error))
        return std::nullopt;
    return std::filesystem::path(desktop);
}

asio::awaitable<std::optional<std::filesystem::path>> pick_save_path(SaveDialogRequest request)
{
    using Answer = std::optional<std::filesystem::path>;
    auto show = [request = std::move(request)](OneShot<Answer>* shot) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        if (!dialog) {
            shot->give(std::nullopt);
            delete shot;
            return;
        }
        OneShot<Answer>::attach(dialog, shot);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        for (const auto& extension : request.extensions)
            gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        if (auto folder = save_dialog_start_folder())
            gtk_file_chooser_set_current_folder(chooser, folder->c_str());
        gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
    auto answer = co_await await_main_loop_answer<Answer>(std::move(show));
    co_return answer;
}
