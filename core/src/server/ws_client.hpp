#pragma once
// One WebSocket client of a line as the broadcaster sees it: its id and the
// sending end of its outgoing text queue.
#include <cstdint>
#include <memory>
#include <string>

class WsOutbox; // the client's outgoing queue, drained by its writer task

struct WsClient {
    std::uint64_t id = 0;
    std::shared_ptr<WsOutbox> outbox;
};
