#include "commands/broadcast.hpp"

#include "commands/line_status.hpp"
#include "commands/snapshot.hpp"
#include "lines/line_engine.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

std::string notification_text(std::string_view method, const Json& params)
{
    // Written around the params instead of copying them (a whole snapshot, often) into
    // a wrapping object first.
    auto text = notification_text_head(method);
    json_append(text, params);
    text += '}';
    return text;
}

std::string notification_text_head(std::string_view method)
{
    std::string text = R"({"jsonrpc":"2.0","method":)";
    json_append_string(text, method);
    text += R"(,"params":)";
    return text;
}

void broadcast_to_clients(LineShared& shared, std::string_view method, const Json& params)
{
    broadcast_text_to_clients(shared, notification_text(method, params));
}

void broadcast_text_to_clients(LineShared& shared, std::string notification)
{
    auto text = std::make_shared<const std::string>(std::move(notification));
    // Queuing (and waking each writer) happens outside the list's lock, so a client
    // connecting or leaving never waits for a broadcast. The text is queued here, so
    // every bound holds at once; only the wake goes by its loop.
    auto clients = shared.clients.list();
    std::vector<std::uint64_t> gone;
    for (auto const& client : *clients) {
        if (!client.sender->queue(text))
            gone.push_back(client.id);
        else if (client.delivery)
            client.delivery->wake(client.sender);
        else
            client.sender->ring();
    }
    if (!gone.empty())
        shared.clients.remove(gone);
}

std::string line_state_notification(LineEngine& engine)
{
    auto text = notification_text_head("live.state");
    append_state_snapshot_text(text, engine);
    text += '}';
    return text;
}

void push_line_state(LineEngine& engine)
{
    broadcast_text_to_clients(*engine.shared, line_state_notification(engine));
    publish_line_status(engine);
}
