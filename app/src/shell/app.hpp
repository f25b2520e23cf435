#pragma once
// The application handle: the shell's shared web context and its windows by
// label. Made on the main thread; windows are only touched there.
#include "shell/app_context.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

struct App {
    const AppContext* context = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, GtkWindow*> windows;
    // Set by the setup, which owns the exit clean-up: ends the program once the
    // update script has been launched.
    std::function<void()> quit_for_update;
};

// One call of a page to native code: its command name and argument object as
// JSON text, and the way back (ok, JSON text of the value or of the error).
struct InvokeCall {
    App* app = nullptr;
    std::string command;
    std::string payload;
    std::move_only_function<void(bool ok, std::string json)> reply;
};
using InvokeHandler = std::function<bool(InvokeCall&)>;

// The handler the program registers for its own command; the shell answers
// "Command {} not found" when it declines a call.
void set_invoke_handler(InvokeHandler handler);
const InvokeHandler& invoke_handler();

// Filled once by the setup hook; empty before.
App* global_app_handle();
void set_global_app_handle(App* app);

GtkWindow* find_window(App& app, const std::string& label);
WebKitWebView* window_web_view(GtkWindow* window);

// Set when the program has chosen to end; close requests then go through.
bool app_quitting();
void set_app_quitting();
// Ends the event loop (from any thread); main then saves what is pending.
void request_app_exit();
