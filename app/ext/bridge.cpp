// Runs inside WebKit's web process. Puts the shell's global interface
// (__FW_SHELL__.invoke, __FW_SHELL__.listen) into the top frame of front-end
// documents only: iframes and pages of any other address never get it, so a
// framed page cannot reach native code.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace {

std::string front_end_prefix = "fw://app/";

// A plain byte comparison of the start of the address, so letter case counts. A null address is no
// match, and the callers then refuse the page or frame.
bool is_front_end(const char* address)
{
    return address && std::strncmp(address, front_end_prefix.c_str(), front_end_prefix.size()) == 0;
}

// Receives the page's native hooks as arguments and keeps them in a closure, so
// page scripts see only the frozen interface object.
constexpr const char* install_source = R"JS((function (send, setDispatcher) {
  'use strict';
  const listeners = new Map();
  let nextId = 1;
  setDispatcher(function (event, payloadText) {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { payload = null; }
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      let text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      send(String(command), text === undefined ? '{}' : text, function (ok, answer) {
        let value;
        try { value = JSON.parse(answer); } catch (e) { value = answer; }
        if (ok) resolve(value); else reject(value);
      });
    });
  }
  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(function () { listeners.delete(id); });
  }
  Object.defineProperty(window, '__FW_SHELL__', {
    value: Object.freeze({ invoke, listen }), enumerable: false, configurable: false, writable: false,
  });
}))JS";

// Ends one command begun by send_to_view and releases the reference taken there on `done`. The
// script callback is called once on every path, whether the view replied, the send failed or the
// reply had another shape, so that the page's promise settles.
void on_reply(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* done = static_cast<JSCValue*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    gboolean ok = FALSE;
    // The fallback is itself JSON text, inner quotes included, because the script parses the
    // answer. It goes out with `ok` still FALSE, which rejects the promise with that string.
    std::string answer = "\"lỗi\"";
    if (reply) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
            const char* text = nullptr;
            // `&s` lends a pointer into the message's variant, so the text is copied into `answer`
            // before the reply is released.
            g_variant_get(parameters, "(b&s)", &ok, &text);
            answer = text;
        }
        g_object_unref(reply);
    } else if (error) {
        g_error_free(error);
    }
    JSCValue* returned = jsc_value_function_call(done, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, answer.c_str(), G_TYPE_NONE);
    if (returned)
        g_object_unref(returned);
    g_object_unref(done);
}

void send_to_view(const char* command, const char* payload, JSCValue* done, gpointer data)
{
    auto* page = WEBKIT_WEB_PAGE(data);
    // The answer can only travel through `done`; without a function there, nothing is sent to the
    // view.
    if (!jsc_value_is_function(done))
        return;
    if (!is_front_end(webkit_web_page_get_uri(page))) {
        // A hook kept from a front-end document after the page moved on.
        JSCValue* returned = jsc_value_function_call(done, G_TYPE_BOOLEAN, FALSE, G_TYPE_STRING,
                                                     "\"Command not allowed on this page\"", G_TYPE_NONE);
        if (returned)
            g_object_unref(returned);
        return;
    }
    // A string in an `(ss)` variant cannot be null, hence the two fallbacks. The new variant is
    // floating and the message takes it over, so it needs no release here.
    WebKitUserMessage* message = webkit_user_message_new(
        "invoke", g_variant_new("(ss)", command ? command : "", payload ? payload : "{}"));
    // The send is asynchronous. The added reference keeps `done` alive until on_reply has called
    // it.
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(done));
}

// The install script calls this with the function that walks its listeners. The page object keeps
// it with an unref as its destroy step, so replacing or clearing the entry releases the earlier
// dispatcher.
void set_dispatcher(JSCValue* dispatcher, gpointer data)
{
    if (jsc_value_is_function(dispatcher))
        g_object_set_data_full(G_OBJECT(data), "fw-dispatch", g_object_ref(dispatcher), g_object_unref);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    if (!webkit_frame_is_main_frame(frame))
        return;
    // Cleared before the address check: when the top frame moves to a page of another address, the
    // old document's dispatcher must go too, and on_page_message then finds none.
    g_object_set_data(G_OBJECT(page), "fw-dispatch", nullptr);
    if (!is_front_end(webkit_frame_get_uri(frame)))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* send = jsc_value_new_function(context, nullptr, G_CALLBACK(send_to_view), page, nullptr, G_TYPE_NONE,
                                            3, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
    JSCValue* dispatcher = jsc_value_new_function(context, nullptr, G_CALLBACK(set_dispatcher), page, nullptr,
                                                  G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    // Evaluation only yields the outer function of the source. The interface appears when that
    // function is called below with the two native hooks, `send` first and the dispatcher setter
    // second.
    JSCValue* install = jsc_context_evaluate(context, install_source, -1);
    if (install && jsc_value_is_function(install)) {
        JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE, dispatcher,
                                                 G_TYPE_NONE);
        if (done)
            g_object_unref(done);
    }
    if (install)
        g_object_unref(install);
    g_object_unref(dispatcher);
    g_object_unref(send);
    g_object_unref(context);
}

// TRUE tells WebKit that the message was handled, so an "event" message that is dropped for its
// page or its shape also ends here. Messages of other names return FALSE and stay open to other
// handlers.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer)
{
    if (g_strcmp0(webkit_user_message_get_name(message), "event") != 0)
        return FALSE;
    auto* dispatcher = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), "fw-dispatch"));
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!dispatcher || !is_front_end(webkit_web_page_get_uri(page)) || !parameters
        || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        return TRUE;
    const char* event = nullptr;
    const char* payload = nullptr;
    g_variant_get(parameters, "(&s&s)", &event, &payload);
    JSCValue* returned
        = jsc_value_function_call(dispatcher, G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE);
    if (returned)
        g_object_unref(returned);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* user_data)
{
    auto* data = const_cast<GVariant*>(user_data);
    // The type is tested first because g_variant_get_string accepts only string types. With no
    // data, or data of another type, the built-in prefix stays.
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING))
        front_end_prefix = g_variant_get_string(data, nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    // The default script world is the one the page's own scripts run in, so the property defined
    // there is visible to them.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
