#include "music/open_store.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "music/download_worker.hpp"
#include "music/file_names.hpp"
#include "music/staged_file.hpp"
#include "music/ytdlp_tool.hpp"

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
    if (!reading.trusted)
        log_line("warn", "[Nhạc] Không đọc được " + to_valid_utf8(store->plan_file.string())
                + " — giữ nguyên các file trong thư mục yt.");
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
