#pragma once
// One music library on disk: a folder of songs, its `yt` folder of downloads, the
// plan file with the play order, switched-off keys and YouTube metadata, and the
// tool folder of yt-dlp. Shared by its opener, its worker and its tasks; one
// lock guards the state, and the sink is only ever called with the lock released.
#include "base/json.hpp"
#include "music/music_settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct MusicEvent {
    enum class Kind { change, log };
    Kind kind = Kind::change;
    std::string level; // "info", "ok" or "bad" for a log
    std::string text;

    static MusicEvent change() { return {}; }
    static MusicEvent log(std::string level, std::string text) { return { Kind::log, std::move(level), std::move(text) }; }
};

using MusicSink = std::function<void(const MusicEvent&)>;

struct YtMeta {
    std::string title;
    std::string author;
    std::int64_t duration = 0; // whole seconds
    std::int64_t added = 0;    // ms since 1970
};

struct YtItem {
    std::string id;
    YtMeta meta;
};

struct ToolStatus {
    std::string state = "none"; // "none", "ready", "downloading", "error"
    std::int64_t pct = 0;
    std::string error;
};

// One-shot; a notice given while nobody waits is kept for the next wait.
class CancelSignal {
public:
    CancelSignal();
    void raise();
    bool raised() const;
    // Ends once the signal is (or was) raised.
    boost::asio::awaitable<void> wait();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
    std::atomic<bool> raised_ { false };
};

struct DownloadState {
    std::string state = "downloading"; // or "error"
    std::string message;
    std::int64_t progress = 0;
    std::shared_ptr<CancelSignal> cancel; // while downloading
};

struct FolderFile {
    std::string name;
    std::uint64_t size = 0;
};

struct MusicStoreState {
    std::vector<std::string> order;
    std::vector<std::string> off;
    std::vector<YtItem> yt;
    ToolStatus tool;
    std::vector<FolderFile> folder_files; // sorted by name ignoring case
    std::string scan_signature;
    std::map<std::string, DownloadState> downloads;
    bool running = false; // a worker downloads
    bool stopped = false; // stopped stores start no yt-dlp run again
};

inline constexpr std::size_t max_youtube_items = 500;

struct MusicStore : std::enable_shared_from_this<MusicStore> {
    std::filesystem::path dir;
    std::filesystem::path yt_dir;
    std::filesystem::path bin_dir;
    std::filesystem::path plan_file;
    std::string url_base; // without trailing "/"
    MusicSettings settings;
    MusicSink sink;

    mutable std::mutex lock;
    MusicStoreState state; // under `lock`

    void send(const MusicEvent& event) const
    {
        if (sink)
            sink(event);
    }
    const YtItem* find_item(const std::string& id) const; // under `lock`
    YtItem* find_item(const std::string& id);             // under `lock`
};

// The yt-dlp of the tool folder: bin_dir/yt-dlp.
std::filesystem::path store_tool_path(const MusicStore& store);

// Rescans the folders; true when their signature changed.
bool music_scan(MusicStore& store);

// Item keys in play order; the caller holds the lock.
std::vector<std::string> music_ordered_keys(const MusicStoreState& state);

struct FoundFile {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0;
};
// The first audio file of `folder` whose stem is `id`.
std::optional<FoundFile> music_find_file(const std::filesystem::path& folder, const std::string& id);

// Every audio file of `folder` by stem, the first in listing order winning: one
// listing answers for all items.
std::unordered_map<std::string, FoundFile> music_downloaded_files(const std::filesystem::path& folder);

// Normalises order and off, writes the plan file and reports the change.
void music_save_plan(MusicStore& store);

// Cancels the running download and ends the download chain for good.
void music_stop(MusicStore& store);

// The plan as written: compact, members in the fixed order.
std::string plan_file_text(const MusicStoreState& state);

struct Plan {
    std::vector<std::string> order;
    std::vector<std::string> off;
    std::vector<YtItem> yt;
};
// A plan read from its JSON value; nothing when the value breaks the plan's form.
std::optional<Plan> read_plan(const Json& value);

// Turns a list of names sorted by listing into the case-blind order of scans.
void sort_folder_files(std::vector<FolderFile>& files);
