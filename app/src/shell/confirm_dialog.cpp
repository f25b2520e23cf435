/*
 * Asks a question in a GTK dialog and resumes the waiting coroutine with the answer. The dialog is
 * built on the main loop; a heap-allocated Question carries the choice from on_response to
 * on_destroy, which delivers it, and the result is then posted to the coroutine's own executor.
 * The coroutine is suspended, not blocking a thread, while the dialog is open.
 */
#include "shell/confirm_dialog.hpp"

#include "shell/run_on_main.hpp"

#include <memory>

namespace {

struct Question {
    std::move_only_function<void(bool)> answer;
    bool confirmed = false;
};

void on_response(GtkDialog* dialog, gint response, gpointer data)
{
    // Stored before the destroy, because destroying the dialog runs on_destroy, which reads the
    // flag and frees the Question. Cancel and closing give other response codes, hence false.
    static_cast<Question*>(data)->confirmed = response == GTK_RESPONSE_OK;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Every end of the dialog passes here once, also its destruction with the main window.
void on_destroy(GtkWidget*, gpointer data)
{
    std::unique_ptr<Question> question(static_cast<Question*>(data));
    question->answer(question->confirmed);
}

}

std::string confirm_dialog_text(const std::string& message, const std::string& detail)
{
    return detail.empty() ? message : message + "\n\n" + detail;
}

boost::asio::awaitable<bool> show_confirm_dialog(std::string message, std::string detail, bool warning)
{
    std::string text = confirm_dialog_text(message, detail);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [](auto handler, std::string text, bool warning) {
            post_to_main([handler = std::move(handler), text = std::move(text), warning]() mutable {
                // Taken before handler is moved into finish, as it is read from the handler.
                auto executor = asio::get_associated_executor(handler);
                auto finish = [handler = std::move(handler), executor](bool confirmed) mutable {
                    // Resumes the coroutine through its own executor instead of inside the GTK
                    // callback.
                    asio::post(executor, [handler = std::move(handler), confirmed]() mutable { std::move(handler)(confirmed); });
                };
                App* app = global_app_handle();
                if (!app) {
                    finish(false);
                    return;
                }
                GtkWindow* parent = find_window(*app, "main");
                GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                           warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                                           GTK_BUTTONS_NONE, "%s", text.c_str());
                gtk_window_set_title(GTK_WINDOW(dialog), "Fernwick");
                gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Huỷ", GTK_RESPONSE_CANCEL, "Đồng ý", GTK_RESPONSE_OK, nullptr);
                // Belongs to the dialog from here on: on_destroy takes it back and deletes it.
                auto* question = new Question { std::move(finish) };
                g_signal_connect(dialog, "response", G_CALLBACK(on_response), question);
                g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), question);
                gtk_widget_show(dialog);
            });
        },
        asio::use_awaitable, std::move(text), warning);
}
