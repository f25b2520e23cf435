#pragma once
// Notifications to every WebSocket client of a line.
#include "base/json.hpp"

#include <string>
#include <string_view>

struct LineEngine;
struct LineShared;

// The text of the notification {jsonrpc, method, params}.
std::string notification_text(std::string_view method, const Json& params);
// The start of a notification's text, up to its params: the params and one '}' complete it.
std::string notification_text_head(std::string_view method);

// Serialises the notification once and queues that one shared text for every
// client; clients whose queue has closed leave the list afterwards.
void broadcast_to_clients(LineShared& shared, std::string_view method, const Json& params);
// Queues a notification text made already (notification_text, or notification_text_head and its params).
void broadcast_text_to_clients(LineShared& shared, std::string notification);

// The live.state notification of the line as it is now: what a new page is greeted with
// and what every page gets when the line's state changes.
std::string line_state_notification(LineEngine& engine);

// Sends every client of the line a fresh live.state and publishes the line's status.
void push_line_state(LineEngine& engine);
