/*
 * Sets up the web context the views share: where WebKit keeps data and cache, where it finds the
 * extension, and who answers fw addresses. make_web_context has to run before make_front_end_view,
 * which passes app.web_context to the new view. Page requests then reach answer_front_end, which
 * looks the path up among the embedded assets, unpacks it and replies, adding a content security
 * policy for HTML. The scheme handler keeps a bare pointer to App, so App must outlive the
 * context.
 */
#include "shell/web_context.hpp"

#include "base/environment.hpp"
#include "base/paths.hpp"
#include "shell/bridge_host.hpp"

#include <glib.h>

#include <fmt/format.h>

#include <cstdlib>

namespace {

std::filesystem::path web_data_dir(const char* xdg_variable, const char* fallback)
{
    std::filesystem::path base;
    // A relative value is passed over, as the XDG rules ask. With a home of /home/u and the
    // fallback ".cache" the base becomes /home/u/.cache; the temporary folder serves only when
    // there is no home either.
    if (auto value = environment::xdg_folder(xdg_variable); value && value->starts_with('/'))
        base = *value;
    else if (auto home = environment::home(); home && !home->empty())
        base = std::filesystem::path(*home) / fallback;
    else
        base = std::filesystem::temp_directory_path();
    return base / std::string(app_identifier);
}

void answer_front_end(WebKitURISchemeRequest* request, gpointer data)
{
    auto* app = static_cast<App*>(data);
    const auto& front_end = app->context->front_end;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    // Host and path are copied because they belong to the GUri released below. An address that
    // does not parse leaves the host empty and ends in the same refusal as an unknown host.
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri)
        g_uri_unref(uri);
    if (host != "app") {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const AssetEntry* entry = resolve_asset(front_end, path);
    auto plain = entry ? decompress_asset(*entry) : std::nullopt;
    if (!plain) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the data, so WebKit can still read the stream after `plain` is gone.
    GBytes* bytes = g_bytes_new(plain->data(), plain->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(plain->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(asset_content_type(entry->key));
    if (is_html_key(entry->key) || type.starts_with("text/"))
        type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (is_html_key(entry->key))
        soup_message_headers_append(headers, "Content-Security-Policy", page_policy(*app->context, entry->key).c_str());
    // The response takes over the headers, which is why they are not released with the other
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}

std::filesystem::path web_extension_dir()
{
    auto exe = own_executable_path();
    return (exe ? exe->parent_path() : std::filesystem::path(".")) / "webext";
}

void make_web_context(App& app)
{
    auto data = web_data_dir("XDG_DATA_HOME", ".local/share");
    auto cache = web_data_dir("XDG_CACHE_HOME", ".cache");
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    app.web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    // The folder and the start data are set before any view exists, because WebKit loads the
    // extension when a web process starts. The context takes over the new variant.
    webkit_web_context_set_web_extensions_directory(app.web_context, web_extension_dir().c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        app.web_context, g_variant_new_string(std::string(front_end_prefix).c_str()));

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "fw");
    webkit_web_context_register_uri_scheme(app.web_context, "fw", answer_front_end, &app, nullptr);
}

WebKitWebView* make_front_end_view(App& app)
{
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // The window is a still page most of the time. Drawn through the GPU path, its first
    // picture had every kind of shape of the page rasterised by GL, which without a graphics
    // card (a software GL) took several seconds of two cores while the game windows start.
    // Painted by the processor, it is drawn in a fraction of that and costs nothing after.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef FW_TEST_HOOKS
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    // The context can only be given while the view is being constructed. The view holds its own
    // reference to the settings, so the local one is dropped afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "settings",
                                              settings, nullptr));
    g_object_unref(settings);
    attach_bridge_host(app, view);
    return view;
}
