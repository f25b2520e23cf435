/*
 * Builds a line from a command channel, a shared record and an event channel, then starts its
 * thread with all three. Once the thread has started, a relay on the room's loop forwards events
 * to the command side, and the caller gets a handle without the event channel.
 */
#include "runtime/line_start.hpp"

#include "lines/line_jobs.hpp"
#include "runtime/line_thread.hpp"
#include "server/connection_loops.hpp"

#include <fmt/format.h>

namespace {
// The script machine needs the room.
inline constexpr std::size_t line_stack_size = 32 * 1024 * 1024;
}

std::expected<LineRef, std::string> create_line(std::uint32_t id, std::uint16_t port, ThreadStarter start_thread, LineSettings settings,
    std::shared_ptr<const LineWiring> wiring)
{
    auto commands = std::make_shared<CommandChannel>();
    auto shared = std::make_shared<LineShared>();
    // The room's connection runs on the channel's loop too (it takes the channel's executor).
    auto room_loop = room_loop_executor(id);
    auto events = std::make_shared<EventChannel>(room_loop, event_channel_capacity);

    // The closure holds its own references, so the channels and the record live as long as the
    // thread needs them, even after this function returns.
    auto started = start_thread(fmt::format("line-{}", id), line_stack_size,
        [commands, shared, events, id, port, settings = std::move(settings), wiring] {
        run_line_thread(commands, shared, events, id, port, settings, wiring);
    });
    if (!started) {
        // No thread will serve these channels, so both are closed before the error goes back.
        commands->close();
        events->close();
        return std::unexpected(fmt::format("không tạo được luồng line: {}", started.error()));
    }
    // Spawned only after the thread exists, so a failed start leaves no relay behind.
    asio::co_spawn(room_loop, forward_line_events(commands, events), log_task_fault);

    auto line = std::make_shared<Line>();
    line->commands = commands;
    line->shared = shared;
    line->id = id;
    line->port = port;
    return line;
}
