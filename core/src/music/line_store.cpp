/*
 * A thin layer over the store functions for callers that hold the store by shared pointer. Opening
 * bundles the separate arguments into one set of options, and stopping and listing accept a null
 * store. Events travel through the sink as jobs, which log a line or set the time of one state
 * push.
 */
#include "music/line_store.hpp"

#include "lines/line_jobs.hpp"
#include "music/open_store.hpp"
#include "music/store_edits.hpp"
#include "music/music_state.hpp"
#include "script/host_functions.hpp"

namespace fs = std::filesystem;

std::shared_ptr<MusicStore> music_open_line_store(const fs::path& folder, const std::string& prefix, const fs::path& plan_file,
    const fs::path& tool_folder, const MusicSettings& settings, MusicSink sink)
{
    return music_open_store({ folder, prefix, plan_file, tool_folder, settings }, std::move(sink));
}

void music_stop_line_store(const std::shared_ptr<MusicStore>& store)
{
    if (store)
        music_stop(*store);
}

Json music_playable_urls(const std::shared_ptr<MusicStore>& store)
{
    Json files = Json::array();
    // Without a store the answer is an empty array, not null, so callers can iterate it.
    if (!store)
        return files;
    for (auto const& item : music_playable(*store)) {
        auto url = item.find("url");
        files.push_back(url == item.end() ? Json(nullptr) : *url);
    }
    return files;
}

MusicSink line_music_sink(CommandSender commands)
{
    return [commands = std::move(commands)](const MusicEvent& event) {
        // The job keeps its own copy of the event, since it runs after the sink has returned.
        post_line_job(commands, [event](LineEngine& engine) { job_line_music_event(engine, event); });
    };
}

void job_line_music_event(LineEngine& engine, const MusicEvent& event)
{
    if (event.kind == MusicEvent::Kind::log) {
        line_log(engine, "log", "[Nhạc] " + event.text);
        return;
    }
    // A reference, so the time set below lands in the engine's state. A time already set stays,
    // which joins a burst of changes into one push.
    auto& due = music_line_state(engine).state_push_due;
    if (!due)
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
}
