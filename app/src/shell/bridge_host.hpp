#pragma once
// The native end of the front-end's bridge: calls from the page (only while the
// view shows an fw://app/ document), events to the page, and the rule that the
// view never leaves the front-end.
#include "shell/app.hpp"

#include <string>

void attach_bridge_host(App& app, WebKitWebView* view);
// Sends an event with its JSON payload to the main window's page (any thread).
void emit_to_main_page(std::string event, std::string payload_json);
// Where a navigation away from the front-end goes instead.
enum class Departure { stay, open_outside, refuse };
Departure classify_departure(std::string_view address);
