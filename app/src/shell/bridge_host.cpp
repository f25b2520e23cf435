/*
 * Connects a web view to native code over WebKit user messages and controls where the view may
 * navigate. An "invoke" message is checked for shape and address, turned into an InvokeCall and
 * given to the registered handler; PendingReply carries the answer back through the main loop,
 * whichever thread gives it. Events go the other way through emit_to_main_page. The policy
 * callbacks decide what is shown in the view, handed to the system browser or dropped.
 */
#include "shell/bridge_host.hpp"

#include "base/app_log.hpp"
#include "platform/open_external.hpp"
#ifdef FW_TEST_HOOKS
#include "shell/event_record.hpp"
#endif
#include "shell/run_on_main.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <regex>

namespace {

void send_invoke_reply(WebKitUserMessage* message, bool ok, const std::string& json)
{
    WebKitUserMessage* reply = webkit_user_message_new("invoke-reply", g_variant_new("(bs)", ok, json.c_str()));
    webkit_user_message_send_reply(message, reply);
}

std::string json_text(const std::string& text)
{
    // Invalid UTF-8 in the text is replaced instead of making dump throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A call's way back to its page. Whatever happens to the task that serves it,
// the page's promise settles: a reply never given is sent as a failure.
class PendingReply {
public:
    explicit PendingReply(WebKitUserMessage* message)
        : message_(WEBKIT_USER_MESSAGE(g_object_ref(message)))
    {
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply()
    {
        if (!answered_.exchange(true))
            deliver(false, json_text("lỗi"));
    }
    void answer(bool ok, std::string json)
    {
        // The exchange lets only the first answer through, even when two threads answer together;
        // later ones are dropped.
        if (!answered_.exchange(true))
            deliver(ok, std::move(json));
    }

private:
    void deliver(bool ok, std::string json)
    {
        // Copies the pointer instead of capturing this, because the PendingReply may be gone when
        // the main loop runs the lambda. The reply is sent before the unref, and answered_ keeps
        // both from happening twice.
        post_to_main([message = message_, ok, json = std::move(json)] {
            send_invoke_reply(message, ok, json);
            g_object_unref(message);
        });
    }
    WebKitUserMessage* message_;
    std::atomic<bool> answered_ { false };
};

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data)
{
    auto* app = static_cast<App*>(data);
    // Returning FALSE leaves a message of another name to other handlers; from here on each path
    // returns TRUE.
    if (g_strcmp0(webkit_user_message_get_name(message), "invoke") != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // Checked before unpacking, because g_variant_get requires a value of the matching type.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
        send_invoke_reply(message, false, json_text("invalid invoke message"));
        return TRUE;
    }
    const char* command = nullptr;
    const char* payload = nullptr;
    // "&s" borrows the strings from the variant, so they must be copied if the call outlives this
    // function, as call.command and call.payload do.
    g_variant_get(parameters, "(&s&s)", &command, &payload);
    // The view's own idea of its address, not what the page says about itself.
    const char* address = webkit_web_view_get_uri(view);
    if (!address || !is_front_end_address(address)) {
        send_invoke_reply(message, false, json_text(fmt::format("Command {} not allowed on this page", command)));
        return TRUE;
    }
    InvokeCall call;
    call.app = app;
    call.command = command;
    call.payload = payload;
    // Shared between this function and call.reply: the last copy to go sends the failure if no
    // answer was given, so a handler may answer later by keeping the reply.
    auto pending = std::make_shared<PendingReply>(message);
    call.reply = [pending](bool ok, std::string json) mutable { pending->answer(ok, std::move(json)); };
    const auto& handler = invoke_handler();
    // A handler that returns false has declined the call; if it had already answered, this second
    // answer is dropped.
    if (!handler || !handler(call))
        pending->answer(false, json_text(fmt::format("Command {} not found", command)));
    return TRUE;
}

bool is_local_web_address(std::string_view address)
{
    static const std::regex local(R"(^https?://(127\.0\.0\.1|localhost)([:/]|$))", std::regex::icase);
    return std::regex_search(address.begin(), address.end(), local);
}

bool may_be_framed(std::string_view address)
{
    auto path = address.substr(front_end_prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    return path == "overlay.html";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Frames may show the core's pages, but the top document stays the
        // front-end: a main-frame answer from anywhere else is not shown, and a
        // local page goes to the system browser instead.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* address = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string target = address ? address : "";
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            // A framed front-end document could reach its parent's bridge; only
            // the overlay page is shown in a frame. The engine does not apply
            // frame-ancestors to this scheme, so the rule is kept here.
            if (is_front_end_address(target) && !may_be_framed(target)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // Returning FALSE without a decision leaves it to WebKit's default handling.
            return FALSE;
        }
        auto departure = classify_departure(target);
        if (departure == Departure::stay)
            return FALSE;
        webkit_policy_decision_ignore(decision);
        if (departure == Departure::open_outside)
            open_in_system_browser(target);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second view of the front-end; outside https pages go to the browser.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (address && g_str_has_prefix(address, "https://"))
            open_in_system_browser(address);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer)
{
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* address = webkit_uri_request_get_uri(request);
    if (address && g_str_has_prefix(address, "https://"))
        open_in_system_browser(address);
    // No view is returned, so WebKit opens no window.
    return nullptr;
}

// A page whose web process died shows nothing and answers nothing; the streamer
// gets it back at once instead of a blank window.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
{
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "vượt giới hạn bộ nhớ"
        : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API                  ? "bị dừng"
                                                                          : "bị lỗi";
    log_app_error(fmt::format("Tiến trình trang giao diện {} ({}), đang tải lại trang",
                              why, webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""));
    webkit_web_view_reload(view);
}

}

Departure classify_departure(std::string_view address)
{
    // on_decide_policy passes a missing address as an empty string, which stays.
    if (is_front_end_address(address) || address == "about:blank" || address.empty())
        return Departure::stay;
    // Only loopback pages are sent outside from here; a remote https page in the main frame is
    // refused.
    if (is_local_web_address(address))
        return Departure::open_outside;
    return Departure::refuse;
}

void attach_bridge_host(App& app, WebKitWebView* view)
{
    // app is passed to the callbacks as a bare pointer and must outlive the view.
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &app);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
}

void emit_to_main_page(std::string event, std::string payload_json)
{
#ifdef FW_TEST_HOOKS
    record_sent_event(event, payload_json);
#endif
    // The window and its address are looked up when the main loop runs this, not at the call, so
    // an event is dropped if the main window is gone or shows something else by then.
    post_to_main([event = std::move(event), payload = std::move(payload_json)] {
        App* app = global_app_handle();
        if (!app)
            return;
        WebKitWebView* view = window_web_view(find_window(*app, "main"));
        const char* address = view ? webkit_web_view_get_uri(view) : nullptr;
        if (!address || !is_front_end_address(address))
            return;
        WebKitUserMessage* message
            = webkit_user_message_new("event", g_variant_new("(ss)", event.c_str(), payload.c_str()));
        webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
    });
}
