#include "music/open_store.hpp"

#include "base/damaged_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "music/download_worker.hpp"
#include "music/file_names.hpp"
#include "music/link_parser.hpp"
#include "music/staged_file.hpp"
#include "music/ytdlp_tool.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

struct PlanReading {
    Plan plan;
    bool trusted = true; // false when a plan file is there but says nothing usable
};

PlanReading read_plan_file(const fs::path& path)
{
    std::error_code ec;
    bool present = fs::exists(fs::symlink_status(path, ec));
    auto value = read_json_file(path);
    if (!value)
        return { {}, !present };
    auto plan = read_plan(*value);
    if (!plan)
        return { {}, false };
    return { std::move(*plan), true };
}

// With the plan unreadable, the downloads themselves say which songs there are: every
// song file of `yt` named by a video id becomes an item again, with nothing known but
// its id and when its file was written. The next save writes them into the plan, so a
// damaged plan loses none of them, now or at a later opening.
std::vector<YtItem> items_from_downloads(const fs::path& yt_dir)
{
    std::vector<YtItem> items;
    std::error_code ec;
    for (fs::directory_iterator it(yt_dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        std::string id(file_stem(name));
        std::error_code entry_error;
        if (!is_audio_file(name) || is_download_leftover(name) || !is_video_id(id)
            || !fs::is_regular_file(it->symlink_status(entry_error)))
            continue;
        auto written = it->last_write_time(entry_error);
        std::int64_t added = 0;
        if (!entry_error)
            added = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
        items.push_back({ id, YtMeta { "", "", 0, added } });
    }
    // Listing order means nothing; by id they come back the same at every opening.
    std::sort(items.begin(), items.end(), [](const YtItem& a, const YtItem& b) { return a.id < b.id; });
    items.erase(std::unique(items.begin(), items.end(), [](const YtItem& a, const YtItem& b) { return a.id == b.id; }), items.end());
    return items;
}

void clean_yt_folder(MusicStore& store, bool remove_orphans)
{
    std::unordered_set<std::string> ids;
    for (auto const& item : store.state.yt)
        ids.insert(item.id);
    std::vector<fs::path> doomed;
    std::error_code ec;
    for (fs::directory_iterator it(store.yt_dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = to_valid_utf8(it->path().filename().string());
        std::error_code status_error;
        auto status = it->symlink_status(status_error);
        if (status_error)
            continue;
        if (is_download_leftover(name)) {
            doomed.push_back(it->path());
            continue;
        }
        if (ids.contains(std::string(file_stem(name))) || name.starts_with('.'))
            continue;
        // A folder of another name is the user's, not a download of ours.
        if (remove_orphans && !fs::is_directory(status))
            doomed.push_back(it->path());
    }
    for (auto const& path : doomed) {
        std::error_code remove_error;
        // remove_all does not follow links; a link goes, its target stays.
        fs::remove_all(path, remove_error);
    }
}

} // namespace

bool is_download_leftover(std::string_view name)
{
    auto lowered = to_lower_unicode(name);
    return lowered.ends_with(".part") || lowered.ends_with(".ytdl") || lowered.ends_with(".tmp")
        || name.find(".part") != std::string_view::npos;
}

fs::path resolve_store_path(const fs::path& base, const std::string& text)
{
    fs::path given(text);
    if (given.is_absolute())
        return given.lexically_normal();
    return (base / given).lexically_normal();
}

std::shared_ptr<MusicStore> music_open_store(const MusicStoreOptions& options, MusicSink sink)
{
    auto store = std::make_shared<MusicStore>();
    store->dir = options.dir;
    store->yt_dir = options.dir / "yt";
    store->bin_dir = options.bin_dir;
    store->plan_file = options.plan_file;
    store->settings = options.settings;
    store->url_base = options.url_base;
    while (!store->url_base.empty() && store->url_base.back() == '/')
        store->url_base.pop_back();
    store->sink = std::move(sink);
    std::error_code ec;
    fs::create_directories(store->yt_dir, ec);

    auto reading = read_plan_file(store->plan_file);
    if (!reading.trusted) {
        // Kept before the first save can replace it. The helper logs the copy, or that
        // none could be made; the store opens either way.
        keep_damaged_file(store->plan_file, "[Nhạc]");
        reading.plan.yt = items_from_downloads(store->yt_dir);
    }
    // What a write cut short by a crash left behind is never a song.
    remove_staged_leftovers(store->dir);
    {
        std::lock_guard guard(store->lock);
        store->state.order = std::move(reading.plan.order);
        store->state.off = std::move(reading.plan.off);
        store->state.yt = std::move(reading.plan.yt);
        store->state.tool.state = find_ytdlp(*store) ? "ready" : "none";
        clean_yt_folder(*store, reading.trusted);
    }
    music_scan(*store);
    music_worker_start_later(store);
    return store;
}
