/*
 * Serves a test control channel on a Unix socket: one JSON request per line, one JSON reply per
 * line. start_test_control binds the socket, accept_loop gives each connection its own task, and
 * serve passes the objects it reads to answer, which picks the action by `op`. GTK and WebKit may
 * be touched on the main thread alone, so those actions are posted there and their results come
 * back to the waiting coroutine. Requests on one connection run strictly one after another.
 */
#include "testing/control_socket.hpp"

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "platform/child_job.hpp"
#include "platform/closed_on_exec.hpp"
#include "platform/private_dir.hpp"
#include "settings/settings.hpp"
#include "shell/bridge_host.hpp"
#include "shell/event_record.hpp"
#include "shell/run_on_main.hpp"
#include "preview/preview_server.hpp"
#include "ttview/capture_views.hpp"
#include "windows/game_windows.hpp"
#include "windows/shared_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using stream = asio::local::stream_protocol;
using Reply = nlohmann::ordered_json;

// On success `text` is the result as JSON text; otherwise it is the error message.
struct EvalOutcome {
    bool ok = false;
    std::string text;
};

// Carries the completion through WebKit's C callback as a raw pointer; on_eval_finished takes it
// back and deletes it on success and failure alike.
struct EvalJob {
    std::move_only_function<void(EvalOutcome)> done;
};

void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    EvalOutcome outcome;
    if (!value) {
        outcome.text = error ? error->message : "script failed";
        if (error)
            g_error_free(error);
    } else {
        outcome.ok = true;
        // JSON.stringify gives undefined for a function, which arrives here as a value that is no
        // string and is reported as "null".
        char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        outcome.text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    }
    job->done(std::move(outcome));
}

// Turns WebKit's callback into something a coroutine can await: the handler moves to the main
// thread, then into the job, and is called once when the script has ended. The script becomes the
// body of an async function, so it may use await and must use return to give a value: "return [1,
// 2]" answers "[1,2]", and no return answers "null". The line break after the script keeps a
// trailing // comment from swallowing the closing bracket.
asio::awaitable<EvalOutcome> eval_in_main_page(App& app, std::string script)
{
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(EvalOutcome)>(
        [&app](auto handler, std::string script) {
            post_to_main([&app, handler = std::move(handler), script = std::move(script)]() mutable {
                auto executor = asio::get_associated_executor(handler);
                auto finish = [handler = std::move(handler), executor](EvalOutcome outcome) mutable {
                    // Posted back to the coroutine's own executor, so it does not resume inside
                    // the GTK callback.
                    asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                    });
                };
                WebKitWebView* view = window_web_view(find_window(app, "main"));
                if (!view) {
                    // Without a window the handler must still be called, or the request would wait
                    // forever.
                    finish(EvalOutcome { false, "no main window" });
                    return;
                }
                // Serialised inside the page, so objects keep their key order.
                std::string body = "const result = await (async () => {\n" + script
                    + "\n})();\nreturn result === undefined ? 'null' : JSON.stringify(result);";
                // WebKit holds this pointer until on_eval_finished runs, so nothing here may
                // delete it.
                auto* job = new EvalJob { std::move(finish) };
                webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                               nullptr, on_eval_finished, job);
            });
        },
        asio::use_awaitable, std::move(script));
}

// Must run on the main thread. A missing window answers with `exists` false and no other field; a
// window without a web view still gets an empty `uri` and `loading` false.
Reply window_state(App& app, const std::string& label)
{
    Reply state = Reply::object();
    GtkWindow* window = find_window(app, label);
    state["exists"] = window != nullptr;
    if (!window)
        return state;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    WebKitWebView* view = window_web_view(window);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    state["visible"] = bool(gtk_widget_get_visible(GTK_WIDGET(window)));
    state["title"] = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
    state["width"] = width;
    state["height"] = height;
    state["uri"] = uri ? uri : "";
    state["loading"] = view ? bool(webkit_web_view_is_loading(view)) : false;
    return state;
}

// Goes depth first, in the order the containers list their children. A button is not searched
// further, so widgets nested inside one are not visited.
void collect_buttons(GtkWidget* widget, std::vector<GtkButton*>& buttons)
{
    if (GTK_IS_BUTTON(widget)) {
        buttons.push_back(GTK_BUTTON(widget));
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next)
            collect_buttons(GTK_WIDGET(child->data), buttons);
        g_list_free(children);
    }
}

// Skips buttons, so their captions do not count as message text; hidden and empty labels are left
// out too.
void collect_labels(GtkWidget* widget, std::vector<GtkWidget*>& labels)
{
    if (GTK_IS_BUTTON(widget))
        return;
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget) && *gtk_label_get_text(GTK_LABEL(widget)))
        labels.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next)
            collect_labels(GTK_WIDGET(child->data), labels);
        g_list_free(children);
    }
}

// Where a widget lies in its dialog, and how wide it would like to be.
Reply widget_box(GtkWidget* widget, GtkWidget* dialog)
{
    int x = 0;
    int y = 0;
    // Turns the widget's own corner into the dialog's coordinates, so the boxes of different
    // widgets can be compared.
    gtk_widget_translate_coordinates(widget, dialog, 0, 0, &x, &y);
    // A natural width larger than the drawn one tells a test that the widget got less room than it
    // asked for.
    int natural = 0;
    gtk_widget_get_preferred_width(widget, nullptr, &natural);
    return { { "x", x }, { "y", y }, { "width", gtk_widget_get_allocated_width(widget) },
             { "height", gtk_widget_get_allocated_height(widget) }, { "natural", natural } };
}

// The program's open dialogs, in no particular order: message questions and save dialogs.
std::vector<GtkWindow*> open_dialogs()
{
    std::vector<GtkWindow*> dialogs;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        // GTK lists hidden top-level windows as well, so visibility is checked.
        if ((GTK_IS_MESSAGE_DIALOG(window) || GTK_IS_FILE_CHOOSER_DIALOG(window)) && gtk_widget_get_visible(window))
            dialogs.push_back(GTK_WINDOW(window));
    }
    g_list_free(windows);
    return dialogs;
}

std::string message_text(GtkWindow* dialog)
{
    gchar* text = nullptr;
    // g_object_get hands out a copy of a string property, which must be freed after it has been
    // taken over.
    g_object_get(dialog, "text", &text, nullptr);
    std::string value = text ? text : "";
    g_free(text);
    return value;
}

// Both kinds of dialog share title, parent, modal and kind. A message question adds its text,
// buttons and drawn layout, a save dialog its proposed name, folder and filters.
Reply describe_dialog(App& app, GtkWindow* dialog)
{
    Reply entry = Reply::object();
    const char* title = gtk_window_get_title(dialog);
    entry["title"] = title ? title : "";
    GtkWindow* parent = gtk_window_get_transient_for(dialog);
    // `parent` is "main" only when the dialog is transient for the main window; no parent and
    // another parent both read null.
    entry["parent"] = parent && parent == find_window(app, "main") ? Reply("main") : Reply(nullptr);
    entry["modal"] = bool(gtk_window_get_modal(dialog));
    if (GTK_IS_MESSAGE_DIALOG(dialog)) {
        entry["kind"] = "message";
        entry["text"] = message_text(dialog);
        GtkMessageType type = GTK_MESSAGE_OTHER;
        g_object_get(dialog, "message-type", &type, nullptr);
        entry["type"] = type == GTK_MESSAGE_WARNING ? "warning" : type == GTK_MESSAGE_INFO ? "info" : "other";
        std::vector<GtkButton*> buttons;
        collect_buttons(GTK_WIDGET(dialog), buttons);
        Reply labels = Reply::array();
        for (GtkButton* button : buttons)
            labels.push_back(gtk_button_get_label(button) ? gtk_button_get_label(button) : "");
        entry["buttons"] = labels;
        // The drawn layout: the dialog's size, its text labels and its buttons.
        Reply layout = Reply::object();
        layout["width"] = gtk_widget_get_allocated_width(GTK_WIDGET(dialog));
        layout["height"] = gtk_widget_get_allocated_height(GTK_WIDGET(dialog));
        std::vector<GtkWidget*> texts;
        collect_labels(GTK_WIDGET(dialog), texts);
        layout["texts"] = Reply::array();
        for (GtkWidget* text : texts)
            layout["texts"].push_back(widget_box(text, GTK_WIDGET(dialog)));
        // In the same order as the `buttons` labels above, so entry i of both describes one
        // button.
        layout["buttons"] = Reply::array();
        for (GtkButton* button : buttons)
            layout["buttons"].push_back(widget_box(GTK_WIDGET(button), GTK_WIDGET(dialog)));
        entry["layout"] = layout;
        return entry;
    }
    // open_dialogs returns only two kinds of window, so what is not a message dialog is a file
    // chooser and the cast holds.
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    entry["kind"] = "save";
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    entry["name"] = name ? name : "";
    g_free(name);
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    entry["folder"] = folder ? Reply(folder) : Reply(nullptr);
    g_free(folder);
    Reply filters = Reply::array();
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = list; item; item = item->next) {
        GtkFileFilter* filter = GTK_FILE_FILTER(item->data);
        Reply described = Reply::object();
        described["name"] = gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter) : "";
        // The filter's rules are read back through its GVariant form, printed as text without type
        // annotations.
        GVariant* form = gtk_file_filter_to_gvariant(filter);
        gchar* printed = g_variant_print(form, FALSE);
        described["rules"] = printed;
        g_free(printed);
        g_variant_unref(form);
        filters.push_back(described);
    }
    // Frees the list alone; the filters stay with the chooser.
    g_slist_free(list);
    entry["filters"] = filters;
    return entry;
}

// Answered as a user who types the whole path into the name field: the chooser saves
// there without changing the folder it shows. Changing that folder first (set_current_folder)
// races with the path bar's own loading of the folder the dialog opened in, and GTK 3
// aborts on an assertion in the path bar when the two overlap.
void save_at(GtkFileChooser* chooser, const std::filesystem::path& path)
{
    gtk_file_chooser_set_current_name(chooser, path.c_str());
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}


// Presses a button of the first open message dialog (null: closes it), or
// answers the first save dialog with a path (null: cancels it).
bool answer_dialog(const nlohmann::json& request)
{
    std::string kind = request.value("kind", "message");
    for (GtkWindow* dialog : open_dialogs()) {
        if (kind == "message" && GTK_IS_MESSAGE_DIALOG(dialog)) {
            // `text` picks among several message dialogs by a part of their text; one that does
            // not contain it is passed over.
            if (request.contains("text") && request["text"].is_string()
                && message_text(dialog).find(request["text"].get<std::string>()) == std::string::npos)
                continue;
            if (!request.contains("button") || !request["button"].is_string()) {
                // Acting on a dialog is followed by a return, here and below: the answer may
                // destroy it, so the collected pointers must not be used again.
                gtk_window_close(dialog);
                return true;
            }
            std::vector<GtkButton*> buttons;
            collect_buttons(GTK_WIDGET(dialog), buttons);
            for (GtkButton* button : buttons) {
                const char* label = gtk_button_get_label(button);
                // The whole label must match as GTK stores it, with any mnemonic underscore;
                // describe_dialog reports it in the same form.
                if (label && request["button"].get<std::string>() == label) {
                    gtk_button_clicked(button);
                    return true;
                }
            }
            // The first dialog that fits decides: without such a button the answer is false and
            // later dialogs are not tried.
            return false;
        }
        if (kind == "save" && GTK_IS_FILE_CHOOSER_DIALOG(dialog)) {
            if (!request.contains("path") || !request["path"].is_string()) {
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                return true;
            }
            save_at(GTK_FILE_CHOOSER(dialog), request["path"].get<std::string>());
            return true;
        }
    }
    return false;
}

// GTK delivers clipboard text through a callback, so this takes the same way as eval_in_main_page:
// over to the main thread, then back to the coroutine's executor.
asio::awaitable<std::string> read_clipboard()
{
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
        [](auto handler) {
            post_to_main([handler = std::move(handler)]() mutable {
                auto executor = asio::get_associated_executor(handler);
                // The C callback carries one plain pointer, so the move-only handler is put on the
                // heap.
                auto* waiting = new std::move_only_function<void(std::string)>(
                    [handler = std::move(handler), executor](std::string text) mutable {
                        asio::post(executor, [handler = std::move(handler), text = std::move(text)]() mutable {
                            std::move(handler)(std::move(text));
                        });
                    });
                gtk_clipboard_request_text(
                    gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                    [](GtkClipboard*, const gchar* text, gpointer data) {
                        // Takes ownership back, so the handler is freed after its one call. A
                        // clipboard without text gives null, which is answered as an empty string.
                        std::unique_ptr<std::move_only_function<void(std::string)>> back(
                            static_cast<std::move_only_function<void(std::string)>*>(data));
                        (*back)(text ? text : "");
                    },
                    waiting);
            });
        },
        asio::use_awaitable);
}

// `ok` tells whether the action found its target or worked; results go into `value`, and failures
// that have a text into `error`. The request is held by reference across awaits, which works
// because serve keeps it until the reply is back.
asio::awaitable<Reply> answer(App& app, const nlohmann::json& request)
{
    std::string op = request.value("op", "");
    Reply reply = Reply::object();
    if (op == "eval") {
        auto outcome = co_await eval_in_main_page(app, request.value("script", ""));
        reply["ok"] = outcome.ok;
        // A result is JSON text inside the string `value`, so a client has to parse it a second
        // time.
        reply[outcome.ok ? "value" : "error"] = outcome.text;
    } else if (op == "window") {
        std::string label = request.value("label", "main");
        auto read = [&app, label] { return window_state(app, label); };
        reply["ok"] = true;
        reply["value"] = co_await run_on_main(std::move(read));
    } else if (op == "windows") {
        reply["ok"] = true;
        reply["value"] = co_await run_on_main([&app] {
            Reply labels = Reply::array();
            for (const auto& [label, window] : app.windows)
                labels.push_back(label);
            return labels;
        });
    } else if (op == "resize") {
        int width = request.value("width", 1320);
        int height = request.value("height", 880);
        auto resize = [&app, width, height] {
            GtkWindow* window = find_window(app, "main");
            if (window)
                gtk_window_resize(window, width, height);
            // True says that a main window was there, not that it already has the new size.
            return window != nullptr;
        };
        reply["ok"] = co_await run_on_main(std::move(resize));
    } else if (op == "emit") {
        // The payload goes out as JSON text; a request without one sends null.
        emit_to_main_page(request.value("event", ""), request.contains("payload") ? request["payload"].dump() : "null");
        reply["ok"] = true;
    } else if (op == "events") {
        reply["ok"] = true;
        reply["value"] = sent_events();
    } else if (op == "settings") {
        std::string key = request.value("key", "");
        // A request without a value stores null under the key; it does not remove the key.
        Json value = request.contains("value") ? Json(request["value"]) : Json(nullptr);
        settings_load();
        settings_update([&](Json& settings) { settings[key] = value; });
        mark_settings_dirty();
        reply["ok"] = true;
        reply["value"] = now_ms();
    } else if (op == "close") {
        reply["ok"] = co_await run_on_main([&app] {
            // Asks the window to close as its title-bar button would, so close handlers get their
            // say. `ok` says that there was a window, not that it is gone.
            GtkWindow* window = find_window(app, "main");
            if (window)
                gtk_window_close(window);
            return window != nullptr;
        });
    } else if (op == "dialogs") {
        reply["ok"] = true;
        // Found and described in one go on the main thread, so a dialog is not closed by the user
        // between the two steps.
        reply["value"] = co_await run_on_main([&app] {
            Reply list = Reply::array();
            for (GtkWindow* dialog : open_dialogs())
                list.push_back(describe_dialog(app, dialog));
            return list;
        });
    } else if (op == "answer") {
        reply["ok"] = co_await run_on_main([&request] { return answer_dialog(request); });
    } else if (op == "clipboard") {
        reply["ok"] = true;
        reply["value"] = co_await read_clipboard();
    } else if (op == "spawn") {
        JobSpawn spawn;
        // An argv item that is not a string becomes an empty one, so the later arguments keep
        // their positions.
        if (request.contains("argv") && request["argv"].is_array())
            for (const auto& item : request["argv"])
                spawn.argv.push_back(item.is_string() ? item.get<std::string>() : std::string());
        spawn.output_file = request.value("output", "");
        // `spawn` stays in this coroutine's frame until the pool thread has finished, so the
        // captured reference holds.
        auto child = co_await run_blocking([&spawn] { return spawn_job_child(spawn); });
        reply["ok"] = child.has_value();
        if (child)
            reply["value"] = child->pid;
        else
            reply["error"] = child.error();
    } else if (op == "game-eval") {
        std::uint32_t line = request.value("line", 0u);
        std::string script = request.value("script", "");
        auto value = co_await evaluate_in_game_window(line, std::move(script));
        reply["ok"] = value.has_value();
        if (value)
            reply["value"] = *value;
        else
            reply["error"] = value.error();
    } else if (op == "game-window") {
        // Where a line's window lives, so a test can look at it with the X tools.
        auto window = find_game_window(request.value("line", 0u));
        // A line with no window answers `ok` false and nothing more, without an error text.
        reply["ok"] = window.has_value();
        if (window)
            reply["value"] = { { "label", window->label }, { "class", game_window_class(request.value("line", 0u)) },
                               { "display", window->place.display },
                               { "xauthority", window->place.xauthority.string() }, { "pid", window->browser->pid } };
    } else if (op == "preview") {
        // The preview server's port and the overlay's report token, for the route tests.
        reply["ok"] = true;
        reply["value"] = { { "port", preview_port() }, { "token", preview_token() }, { "thumbs", game_thumbs() } };
    } else if (op == "tt-view") {
        // A line's capture view as a test looks at it: its browser and the page it was sent to.
        auto facts = capture_view_facts(request.value("line", 0u));
        reply["ok"] = facts.has_value();
        if (facts)
            reply["value"] = { { "pid", facts->pid }, { "address", facts->address }, { "windowed", facts->windowed } };
    } else {
        reply["ok"] = false;
        reply["error"] = "unknown op";
    }
    co_return reply;
}

asio::awaitable<void> serve(App& app, stream::socket socket)
{
    // Caps what one line may take at 16 MiB: without a newline by then the read fails and the
    // connection ends.
    asio::streambuf buffer(16 * 1024 * 1024);
    for (;;) {
        auto [error, size] = co_await asio::async_read_until(socket, buffer, '\n', asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        // `size` counts up to and including the newline. The buffer may already hold the start of
        // the next request, which consume leaves in place.
        std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
        buffer.consume(size);
        // Parsing without exceptions gives a discarded value for bad JSON. It is answered "bad
        // request", as is valid JSON that is no object, such as [1], and the connection goes on.
        auto request = nlohmann::json::parse(line, nullptr, false);
        Reply reply = Reply::object();
        if (request.is_object()) {
            reply = co_await answer(app, request);
        } else {
            reply["ok"] = false;
            reply["error"] = "bad request";
        }
        // Line breaks inside strings are escaped and the output is compact, so the newline at the
        // end is the only one. Invalid UTF-8 is replaced, since the default handler would throw.
        auto text = reply.dump(-1, ' ', false, Reply::error_handler_t::replace) + "\n";
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (write_error)
            co_return;
    }
}

asio::awaitable<void> accept_loop(App& app, stream::acceptor acceptor)
{
    for (;;) {
        auto [error, socket] = co_await accept_closed_on_exec(acceptor, acceptor.get_executor());
        if (error)
            co_return;
        // Each client runs in a task of its own, so a slow request does not hold up the accepting
        // of others.
        spawn_task(serve(app, std::move(socket)), "test_control");
    }
}

}

void start_test_control(App& app)
{
    auto folder = instance_dir();
    if (!folder)
        return;
    // A socket file left by an earlier run would make bind fail, so it is unlinked first.
    auto path = *folder / "test-control.sock";
    ::unlink(path.c_str());
    stream::acceptor acceptor(app_runtime());
    boost::system::error_code error;
    error = open_closed_on_exec(acceptor, stream());
    // A socket file is created with 0777 less the umask, so 0177 leaves 0600: read and write for
    // the owner alone. The umask belongs to the whole process, so it is put back right after bind.
    mode_t old = ::umask(0177);
    acceptor.bind(stream::endpoint(path.string()), error);
    ::umask(old);
    if (error)
        return;
    acceptor.listen(8, error);
    if (error)
        return;
    spawn_task(accept_loop(app, std::move(acceptor)), "test_control");
}
