#pragma once
// Notifications to every WebSocket client of a line.
#include "base/json.hpp"

#include <string_view>

struct LineShared;

// Serialises {jsonrpc, method, params} once and queues that one shared text for
// every client; clients whose queue has closed leave the list afterwards.
void broadcast_to_clients(LineShared& shared, std::string_view method, const Json& params);
