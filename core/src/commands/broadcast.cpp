#include "commands/broadcast.hpp"

#include "commands/line_status.hpp"
#include "commands/snapshot.hpp"
#include "lines/line_engine.hpp"

std::string notification_text(std::string_view method, const Json& params)
{
    Json notification = Json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = std::string(method);
    notification["params"] = params;
    return json_dump(notification);
}

void broadcast_to_clients(LineShared& shared, std::string_view method, const Json& params)
{
    auto text = notification_text(method, params);
    std::lock_guard guard(shared.clients.lock);
    std::erase_if(shared.clients.value, [&](const WsClient& client) { return !client.sender->put(text); });
}

void push_line_state(LineEngine& engine)
{
    broadcast_to_clients(*engine.shared, "live.state", build_state_snapshot(engine));
    publish_line_status(engine);
}
