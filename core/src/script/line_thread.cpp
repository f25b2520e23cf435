/*
 * Runs one line from start to Stop. The engine is a local of run_line_thread and the handlers get
 * it by reference, so jobs, live events and the stop are worked through one after another on this
 * thread. Settings are read and published before the first message is taken, and both channels are
 * closed once the loop has ended.
 */
#include "script/line_thread.hpp"

#include "base/log.hpp"
#include "commands/preview.hpp"
#include "game/lifecycle.hpp"
#include "live/session.hpp"
#include "script/line_engine.hpp"

#include <fmt/format.h>

namespace {

// The longest single wait for a message; when it runs out the loop simply starts another wait.
inline constexpr auto wait_bound = std::chrono::milliseconds(250);

// The acknowledgement goes out last, so whoever waits for it knows that the game was stopped, the
// live session was disconnected and a pending core state save was done.
void handle_stop(LineEngine& engine, LineMessage::Stop& stop)
{
    stop_game(engine);
    disconnect_live(engine);
    spawn_close_preview(engine);
    if (engine.core_state_save_pending)
        save_core_state(engine);
    stop.acknowledge.send(Signal {});
}

// Gives false when the loop must end (Stop).
bool handle_message(LineEngine& engine, LineMessage& message)
{
    if (auto* job = std::get_if<LineMessage::Job>(&message.kind)) {
        job->run(engine);
        return true;
    }
    if (auto* event = std::get_if<LineMessage::Event>(&message.kind)) {
        // Copied out first, because the event itself is moved into whichever handler the kind
        // selects.
        auto kind = event->event.kind;
        if (kind == LiveEvent::Kind::Follow || kind == LiveEvent::Kind::Share)
            handle_social_event(engine, std::move(event->event));
        else
            handle_live_event(engine, std::move(event->event));
        return true;
    }
    handle_stop(engine, std::get<LineMessage::Stop>(message.kind));
    return false;
}

} // namespace

void run_line_thread(CommandSender commands, std::shared_ptr<LineShared> shared, std::shared_ptr<EventChannel> events,
    std::uint32_t id, std::uint16_t port)
{
    LineEngine engine;
    engine.id = id;
    engine.port = port;
    engine.shared = shared;
    engine.self = commands;
    engine.events = events;

    auto folder = line_folder(id);
    std::error_code ec;
    // The error_code form keeps a folder that can't be created from throwing here, outside the try
    // block of the loop.
    std::filesystem::create_directories(folder, ec);
    engine.settings = read_json_object_file(folder / "core.json", default_core_settings());
    shared->settings_written.set(engine.settings);

    for (;;) {
        auto deadline = std::chrono::steady_clock::now() + wait_bound;
        auto message = commands->receive_until(deadline);
        if (!message)
            continue;
        // Stays true when the handler throws, so one failed message is logged and the line goes on
        // to the next.
        bool keep_going = true;
        try {
            keep_going = handle_message(engine, *message);
        } catch (...) {
            log_line("warn", fmt::format("[Line {}] Lỗi nặng khi xử lý 1 việc (đã bỏ qua, line chạy tiếp)", id));
        }
        // Drop the message (and any reply slot it holds) before the next wait.
        message.reset();
        if (!keep_going)
            break;
    }
    commands->close();
    events->close();
}
