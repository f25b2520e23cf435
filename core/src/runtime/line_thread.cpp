#include "runtime/line_thread.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/stored_json.hpp"
#include "base/task.hpp"
#include "commands/broadcast.hpp"
#include "commands/preview.hpp"
#include "game/game_calls.hpp"
#include "game/game_state.hpp"
#include "game/lifecycle.hpp"
#include "lines/line_engine.hpp"
#include "lines/ws_outbox.hpp"
#include "live/connection.hpp"
#include "live/event_dispatch.hpp"
#include "live/session.hpp"
#include "runtime/core_settings.hpp"
#include "script/line_script.hpp"
#include "script/line_wiring.hpp"
#include "script/script_calls.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <optional>

namespace fs = std::filesystem;

namespace {

inline constexpr auto wait_bound = std::chrono::milliseconds(250);

// Called only from a handler, so the fault being handled is the current one; its text is kept.
void log_message_fault(std::uint32_t id)
{
    log_line("warn", fmt::format("[Line {}] Lỗi nặng khi xử lý 1 việc (đã bỏ qua, line chạy tiếp): {}", id,
        fault_text(std::current_exception())));
}

// A fault of the timer phase or the tick leaves the line running; its text is kept.
void log_loop_fault(std::uint32_t id, std::exception_ptr fault)
{
    log_line("warn", fmt::format("[Line {}] Lỗi nặng khi chạy hẹn giờ hoặc nhịp của line (đã bỏ qua, line chạy tiếp): {}", id, fault_text(fault)));
}

std::shared_ptr<LineEngine> build_engine(CommandSender commands, std::shared_ptr<LineShared> shared,
    std::shared_ptr<EventChannel> events, std::uint32_t id, std::uint16_t port, std::shared_ptr<const LineWiring> wiring)
{
    auto engine = std::make_shared<LineEngine>();
    engine->id = id;
    engine->port = port;
    engine->shared = std::move(shared);
    engine->self = std::move(commands);
    engine->events = std::move(events);
    engine->hooks = wiring->hooks;
    engine->wiring = std::move(wiring);

    engine->line_dir = line_folder(id);
    std::error_code ec;
    fs::create_directories(engine->line_dir, ec);
    engine->core_json_path = engine->line_dir / "core.json";
    engine->settings = stored_json_object(read_json_file(engine->core_json_path), default_core_settings(),
        engine->core_json_path, fmt::format("[Line {}]", id));
    engine->shared->settings_written.set(engine->settings);

    engine->tick_at = std::chrono::steady_clock::now();
    return engine;
}

// Runs the shut-down steps and gives the acknowledgement to send once the line has
// let go of everything. A step that faults is logged and the others still run, so
// a Stop always ends the line.
ReplySender<Signal> handle_stop(LineEngine& engine, LineMessage::Stop& stop)
{
    auto step = [&](auto&& work) {
        try {
            work();
        } catch (...) {
            log_message_fault(engine.id);
        }
    };
    step([&] { stop_game(engine); });
    step([&] { end_live_connection(engine); });
    step([&] { spawn_close_preview(engine); });
    step([&] { flush_core_state(engine); });
    return std::move(stop.acknowledge);
}

void handle_live(LineEngine& engine, LineMessage::Event& event)
{
    route_live_event(engine, std::move(event.event));
}

// Fires every timer due by the instant read at the start. A timer armed from inside
// a callback fires in this pass only when it is due by that same instant.
void fire_due_timers(LineEngine& engine)
{
    auto now = std::chrono::steady_clock::now();
    while (!engine.timer_queue.empty()) {
        auto next = engine.timer_queue.top();
        if (next.due > now)
            break;
        engine.timer_queue.pop();
        auto armed = engine.timer_due.find(next.id);
        if (armed == engine.timer_due.end() || armed->second != next.due)
            continue; // cleared or armed again since
        engine.timer_due.erase(armed);
        std::array<jsrt::CallArg, 1> args { static_cast<double>(next.id) };
        // fire catches and logs the callback's own faults; what still fails is a call the
        // watchdog broke or one out of heap, which the machine's hooks log and count.
        (void)call_host(engine, "fire", args);
    }
}

SteadyTime next_wake(const LineEngine& engine)
{
    auto bound = std::chrono::steady_clock::now() + wait_bound;
    bound = std::min(bound, engine.tick_at);
    if (!engine.timer_queue.empty())
        bound = std::min(bound, engine.timer_queue.top().due);
    return bound;
}

// A game that runs out of heap again and again would leave its line answering nothing
// but errors; stopping it lets its memory go.
inline constexpr std::size_t heap_exhaustions_before_stop = 3;
inline constexpr auto heap_exhaustion_window = std::chrono::minutes(1);

void stop_game_that_keeps_exhausting_heap(LineEngine& engine)
{
    auto& exhausted = engine.script->heap_exhausted;
    auto now = std::chrono::steady_clock::now();
    while (!exhausted.empty() && now - exhausted.front() > heap_exhaustion_window)
        exhausted.pop_front();
    if (exhausted.size() < heap_exhaustions_before_stop)
        return;
    exhausted.clear();
    auto const& open = game_state(engine).game;
    if (!open)
        return;
    log_line("warn", fmt::format("[Line {}] Game {} cứ dùng hết bộ nhớ JS nên đã bị dừng", engine.id, open->id));
    stop_game_because(engine, fmt::format("Game {} đã bị dừng vì mã JS của game cứ dùng hết {} MiB bộ nhớ được phép",
        open->id, script_settings(engine).heap_limit >> 20));
    spawn_close_preview(engine);
    Json reload = Json::object();
    reload["game"] = nullptr;
    broadcast_to_clients(*engine.shared, "live.reload", reload);
    push_line_state(engine);
    engine.script->machine->collect_garbage();
}

void run_engine_jobs(LineEngine& engine)
{
    auto cut = engine.script->machine->drain_jobs([&](const jsrt::ScriptError&) {
        log_line("warn", fmt::format("[Line {}] Lỗi trong việc JS chạy nền", engine.id));
    });
    // Game calls run in these jobs; a drain that was cut off drops them all.
    answer_cut_game_calls(engine, cut);
}

// While messages wait on the line, the writers of its pages are woken once for a run
// of them instead of once for each: a flood of events then leaves for each page in a
// few large writes, not in one write for every event. The run ends as soon as the
// line has nothing waiting, so a lone event goes out at once, and after a bounded
// number of messages or time, so a flood delays no text for long.
class HeldBacklogWakes {
public:
    void release_unless_backlog(std::size_t waiting)
    {
        if (held_ && (waiting == 0 || held_messages_ >= most_messages || Clock::now() - held_since_ >= longest))
            release();
    }
    void hold()
    {
        if (!held_) {
            held_.emplace();
            held_since_ = Clock::now();
            held_messages_ = 0;
        }
        ++held_messages_;
    }
    void release() { held_.reset(); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t most_messages = 32;
    static constexpr auto longest = std::chrono::milliseconds(1);

    std::optional<HeldWakes> held_;
    Clock::time_point held_since_;
    std::size_t held_messages_ = 0;
};

// The C library gives each thread a heap of its own and grows it a page or two at a
// time, each step a call that holds the process's memory map for writing while every
// other line waits to fault in its pages. A line holds about 450 KB once its machine
// has booted, so its heap is grown that far in a few steps first; the blocks are freed
// at once, and the pages they never touched take no memory.
void grow_thread_heap()
{
    constexpr std::size_t block = 120 * 1024; // below the size that malloc maps on its own
    std::array<void* volatile, 4> blocks {};
    for (auto& held : blocks)
        held = std::malloc(block);
    for (auto& held : blocks)
        std::free(held);
}

// The C library keeps what a thread freed in that thread's heap for later use; a removed
// line's heap and its script machine's would stay in the process for good. Called on the
// line's own thread once its engine is gone, while the heap holds nothing of the line any more.
void give_freed_memory_back()
{
    ::malloc_trim(0);
}

} // namespace

void run_line_thread(CommandSender commands, std::shared_ptr<LineShared> shared, std::shared_ptr<EventChannel> events,
    std::uint32_t id, std::uint16_t port, const LineSettings& settings, std::shared_ptr<const LineWiring> wiring)
{
    auto channel = commands;
    auto event_channel = events;
    auto end_line = [&] {
        channel->close();
        event_channel->close();
    };

    grow_thread_heap();
    auto engine = build_engine(std::move(commands), std::move(shared), std::move(events), id, port, std::move(wiring));
    give_line_settings(*engine, settings);

    auto script = create_line_script(engine);
    if (!script) {
        log_line("warn", fmt::format("[Line {}] Không gắn được hàm lõi: {}", id, script.error()));
        end_line();
        return;
    }
    engine->script = script->get();
    if (auto booted = eval_module(*engine, "fw:boot-main", "import 'fw:boot';"); !booted) {
        log_line("warn", fmt::format("[Line {}] Không khởi động được máy JS: {}", id, booted.error()));
        engine->script = nullptr;
        script->reset();
        end_line();
        return;
    }
    run_engine_jobs(*engine);
    try {
        push_line_state(*engine);
    } catch (...) {
        log_message_fault(id);
    }

    ReplySender<Signal> acknowledge;
    bool stopping = false;
    bool removed = false;
    HeldBacklogWakes held;
    while (!stopping) {
        held.release_unless_backlog(channel->size());
        auto message = channel->receive_until(next_wake(*engine));
        if (message) {
            held.hold();
            try {
                if (auto* job = std::get_if<LineMessage::Job>(&message->kind)) {
                    job->run(*engine);
                } else if (auto* event = std::get_if<LineMessage::Event>(&message->kind)) {
                    handle_live(*engine, *event);
                } else {
                    auto& stop = std::get<LineMessage::Stop>(message->kind);
                    removed = stop.removed;
                    acknowledge = handle_stop(*engine, stop);
                    stopping = true;
                }
            } catch (...) {
                log_message_fault(id);
            }
            // Drop the message (and any reply slot it still holds) before the next wait.
            message.reset();
            if (stopping)
                break;
        }
        try {
            fire_due_timers(*engine);
            line_tick(*engine);
        } catch (...) {
            log_loop_fault(id, std::current_exception());
        }
        // The tick moves its own deadline when it does its once-a-second work; one
        // left in the past would turn the wait into a busy loop.
        if (auto now = std::chrono::steady_clock::now(); engine->tick_at <= now)
            engine->tick_at = now + std::chrono::seconds(1);
        run_engine_jobs(*engine);
        try {
            stop_game_that_keeps_exhausting_heap(*engine);
        } catch (...) {
            log_loop_fault(id, std::current_exception());
        }
    }

    held.release();
    // Later posts fail from here on, and their senders report the line as gone.
    end_line();
    acknowledge.send(Signal {});
    engine->script = nullptr;
    script->reset();
    engine.reset();
    if (removed)
        give_freed_memory_back();
}
