#pragma once
// Notifications to every WebSocket client of a line.
#include "base/json.hpp"

#include <string>
#include <string_view>

struct LineEngine;
struct LineShared;

// The text of the notification {jsonrpc, method, params}.
std::string notification_text(std::string_view method, const Json& params);

// Serialises the notification once and queues the text for every client; clients
// whose queue has closed leave the list in the same pass.
void broadcast_to_clients(LineShared& shared, std::string_view method, const Json& params);

// Sends every client of the line a fresh live.state and publishes the line's status.
void push_line_state(LineEngine& engine);
