#include "commands/broadcast.hpp"

#include "commands/line_status.hpp"
#include "commands/snapshot.hpp"
#include "lines/line_engine.hpp"

#include <algorithm>
#include <memory>
#include <vector>

std::string notification_text(std::string_view method, const Json& params)
{
    // The compact text of {jsonrpc, method, params}, written around the params instead
    // of copying them (a whole snapshot, often) into a wrapping object first.
    std::string text = R"({"jsonrpc":"2.0","method":)";
    text += json_dump(Json(std::string(method)));
    text += R"(,"params":)";
    text += json_dump(params);
    text += '}';
    return text;
}

void broadcast_to_clients(LineShared& shared, std::string_view method, const Json& params)
{
    auto text = std::make_shared<const std::string>(notification_text(method, params));
    // Only the list is taken under the lock; queuing (and waking each writer) happens
    // outside it, so a client connecting or leaving never waits for a broadcast. The
    // text is queued here, so every bound holds at once; only the wake goes by its loop.
    std::vector<WsClient> clients;
    {
        std::lock_guard guard(shared.clients.lock);
        clients = shared.clients.value;
    }
    std::vector<std::uint64_t> gone;
    for (auto const& client : clients) {
        if (!client.sender->queue(text))
            gone.push_back(client.id);
        else if (client.delivery)
            client.delivery->wake(client.sender);
        else
            client.sender->ring();
    }
    if (gone.empty())
        return;
    std::lock_guard guard(shared.clients.lock);
    std::erase_if(shared.clients.value, [&](const WsClient& client) { return std::ranges::find(gone, client.id) != gone.end(); });
}

void push_line_state(LineEngine& engine)
{
    broadcast_to_clients(*engine.shared, "live.state", build_state_snapshot(engine));
    publish_line_status(engine);
}
