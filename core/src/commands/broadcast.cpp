#include "commands/broadcast.hpp"

#include "lines/line.hpp"

void broadcast_to_clients(LineShared& shared, std::string_view method, const Json& params)
{
    Json notification = Json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = std::string(method);
    notification["params"] = params;
    auto text = json_dump(notification);
    std::lock_guard guard(shared.clients.lock);
    std::erase_if(shared.clients.value, [&](const WsClient& client) { return !client.sender->put(text); });
}
