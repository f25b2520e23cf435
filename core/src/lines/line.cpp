#include "lines/line.hpp"

#include "base/paths.hpp"
#include "base/task.hpp"
#include "lines/line_jobs.hpp"
#include "script/line_thread.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <stdexcept>

namespace {
inline constexpr std::size_t line_stack_size = 32 * 1024 * 1024;
}

std::filesystem::path line_folder(std::uint32_t id)
{
    if (id == 1)
        return core_paths().data;
    return core_paths().data / fmt::format("line-{}", id);
}

Json default_core_settings()
{
    return Json {
        { "port", 3001 },
        { "lastGame", "" },
        { "tiktokUser", "" },
        { "output", "speaker" },
        { "openPreview", true },
        { "ttsEnabled", true },
        { "ttsEngine", "google" },
        { "ttsVoice", "vi" },
        { "autoSim", false },
        { "autoSimIntervalMs", 9500 },
        { "commentLimitSec", 60 },
        { "commentLimitGifterSec", 30 },
    };
}

namespace {

struct ThreadStart {
    CommandSender commands;
    std::shared_ptr<LineShared> shared;
    std::shared_ptr<EventChannel> events;
    std::uint32_t id;
    std::uint16_t port;
};

void* line_thread_entry(void* raw)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    run_line_thread(std::move(start->commands), std::move(start->shared), std::move(start->events), start->id, start->port);
    return nullptr;
}

} // namespace

LineRef create_line(std::uint32_t id, std::uint16_t port)
{
    auto commands = std::make_shared<CommandChannel>();
    auto shared = std::make_shared<LineShared>();
    auto events = std::make_shared<EventChannel>(core_runtime().get_executor(), event_channel_capacity);
    spawn_task(forward_line_events(commands, events));

    // std::thread cannot choose a stack size; the script machine needs the room.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, line_stack_size);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart { commands, shared, events, id, port };
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, line_thread_entry, start);
    pthread_attr_destroy(&attributes);
    if (failed) {
        delete start;
        throw std::runtime_error("không tạo được luồng line");
    }
    pthread_setname_np(thread, fmt::format("line-{}", id).c_str());

    auto line = std::make_shared<Line>();
    line->commands = commands;
    line->shared = shared;
    line->id = id;
    line->port = port;
    return line;
}
