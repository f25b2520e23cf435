/*
 * Lists the songs of a store as JSON and carries out the edits on them. Listing starts from the
 * ordered keys in the state and adds what the last scan, the `yt` folder and the download records
 * say; music_playable and music_state build on that list. Edits change the state under the lock or
 * the files without it, rescan when files may have changed, and then save the plan. The lock is
 * not recursive, so it is released before one of these functions calls another that takes it, and
 * before the sink is reached.
 */
#include "music/store_edits.hpp"

#include "base/text.hpp"
#include "music/download_worker.hpp"
#include "music/file_names.hpp"
#include "music/staged_file.hpp"
#include "music/ytdlp_tool.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Writes every byte, whatever the system takes per call.
std::expected<void, std::string> write_all(int fd, const fs::path& path, std::string_view bytes)
{
    // A call may take only part of the bytes: if 4096 of 10000 are written, the next round starts
    // at byte 4096 with 5904 left. An interrupted call wrote nothing and is repeated.
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(file_error_text(path, errno));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Only a regular file is copied: a fifo or a device would hold the line for good.
std::expected<int, std::string> open_copy_source(const fs::path& source)
{
    // O_NONBLOCK lets the open of a fifo return at once instead of waiting for a writer, so the
    // kind check below is reached.
    int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return std::unexpected(file_error_text(source, errno));
    struct stat info {};
    // The check asks the open descriptor and not the path, so it judges the very file that will be
    // read even if the name is swapped meanwhile.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return std::unexpected(file_error_text(source, EINVAL));
    }
    return in;
}

// The source is opened before anything is staged, so an unreadable source leaves no trace in
// `dir`. The descriptor stays owned here: the writer only borrows it, and it is closed after
// success and failure alike.
std::expected<void, std::string> copy_into_new_file(const fs::path& source, const fs::path& dir, const std::string& name)
{
    auto in = open_copy_source(source);
    if (!in)
        return std::unexpected(in.error());
    auto copied = write_staged_file(dir, name, [in = *in, &source](int out, const fs::path& target) -> std::expected<void, std::string> {
        char buffer[65536];
        for (;;) {
            auto count = ::read(in, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return std::unexpected(file_error_text(source, errno));
            // Zero bytes mean the end of the file, the one successful way out of the loop.
            if (count == 0)
                return {};
            if (auto written = write_all(out, target, std::string_view(buffer, static_cast<std::size_t>(count))); !written)
                return written;
        }
    });
    ::close(*in);
    return copied;
}

// The first free name for a copy of `name` with `size` bytes; nothing when one of that size is there.
std::optional<std::string> free_candidate(const fs::path& dir, std::string_view name, std::uint64_t size)
{
    // Tries index 0, 1, 2 and so on. Suppose candidate 0 exists with 10 bytes and the new file has
    // 20: candidate 1 is tried, and if that is a regular file of 20 bytes the result is nothing.
    // Only sizes are compared, not contents.
    auto base = stored_file_base(name);
    auto extension = to_lower_unicode(file_extension(last_path_component(name)).value_or(""));
    for (unsigned index = 0;; ++index) {
        auto candidate = stored_file_candidate(base, extension, index);
        std::error_code ec;
        // The link itself is looked at, so a dangling link still counts as a taken name. An error
        // other than "not there" also ends the search, which keeps the loop from running on in an
        // unreadable folder.
        auto status = fs::symlink_status(dir / candidate, ec);
        if (ec || !fs::exists(status))
            return candidate;
        if (fs::is_regular_file(status)) {
            auto existing = fs::file_size(dir / candidate, ec);
            if (!ec && existing == size)
                return std::nullopt;
        }
    }
}

// Refuses whatever could lead out of the folder: "a.mp3" passes, "../a.mp3" and ".." do not. A
// zero byte is refused because the system would end the path there and act on another name than
// the one checked.
bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

} // namespace

// Cuts by bytes, without looking at what the first three are: "yt:abc" gives "abc", "yt:" gives
// "". A byte from 0x80 to 0xBF continues a UTF-8 character, so a cut before it would split one:
// "yté" has four bytes and gives "".
std::string youtube_key_id(const std::string& key)
{
    if (key.size() < 4)
        return "";
    auto first = static_cast<unsigned char>(key[3]);
    if ((first & 0xC0) == 0x80)
        return "";
    return key.substr(3);
}

std::vector<std::string> music_keys(MusicStore& store)
{
    std::lock_guard guard(store.lock);
    return music_ordered_keys(store.state);
}

// Holds the lock for the whole build, the listing of the `yt` folder included, so keys, sizes and
// download records belong to one moment. `n` counts from 1 over all keys, switched-off ones too.
Json music_entries(MusicStore& store)
{
    Json entries = Json::array();
    std::lock_guard guard(store.lock);
    auto const& state = store.state;
    auto keys = music_ordered_keys(state);
    std::unordered_set<std::string> off(state.off.begin(), state.off.end());
    std::unordered_map<std::string, std::uint64_t> sizes;
    for (auto const& file : state.folder_files)
        sizes.emplace(file.name, file.size);
    // Filled at the first key that is no folder song and then reused: a store with folder songs
    // only never lists the `yt` folder, and many downloads cost one listing.
    std::optional<std::unordered_map<std::string, FoundFile>> downloads;
    std::int64_t n = 0;
    for (auto const& key : keys) {
        ++n;
        bool on = !off.contains(key);
        if (key.starts_with("f:")) {
            auto name = key.substr(2);
            // A key the last scan has no file for gets size 0 instead of failing.
            auto size = sizes.contains(name) ? sizes[name] : 0;
            entries.push_back(Json { { "key", key }, { "n", n }, { "kind", "file" }, { "title", std::string(file_stem(name)) },
                { "on", on }, { "state", "ready" }, { "size", size },
                { "url", store.url_base + "/" + encode_url_segment(name) } });
            continue;
        }
        if (!downloads)
            downloads = music_downloaded_files(store.yt_dir);
        auto id = youtube_key_id(key);
        const YtItem* item = store.find_item(id);
        auto file = downloads->find(id);
        bool ready = file != downloads->end();
        auto download = state.downloads.find(id);
        bool known = download != state.downloads.end();
        // A file on disk outranks a download record, so an item with both is "ready". With neither
        // it is "queued"; otherwise the record's own state shows, "downloading" or "error".
        std::string item_state = ready ? "ready" : known ? download->second.state : "queued";
        entries.push_back(Json { { "key", key }, { "n", n }, { "kind", "yt" }, { "id", id },
            { "title", item && !item->meta.title.empty() ? item->meta.title : id }, { "author", item ? item->meta.author : "" },
            { "duration", item ? item->meta.duration : 0 }, { "on", on }, { "state", item_state },
            { "pct", known ? download->second.progress : 0 }, { "error", known ? download->second.message : "" },
            { "size", ready ? file->second.size : 0 },
            { "url", ready ? store.url_base + "/yt/" + encode_url_segment(file->second.name) : "" } });
    }
    return entries;
}

// Entries keep their number from the full list: with the second of three songs switched off, the
// result holds `n` 1 and 3.
Json music_playable(MusicStore& store)
{
    Json playable = Json::array();
    for (auto& entry : music_entries(store))
        if (entry["on"] == true && entry["state"] == "ready")
            playable.push_back(std::move(entry));
    return playable;
}

Json music_state(MusicStore& store)
{
    auto items = music_entries(store);
    Json tool;
    {
        // Taken anew because music_entries has already released it; the tool status can therefore
        // be slightly newer than the items.
        std::lock_guard guard(store.lock);
        tool = Json { { "state", store.state.tool.state }, { "pct", store.state.tool.pct }, { "error", store.state.tool.error } };
    }
    // A folder path may hold bytes that are not UTF-8, which JSON text cannot carry.
    return Json { { "items", std::move(items) }, { "tool", std::move(tool) }, { "folder", to_valid_utf8(store.dir.string()) } };
}

// Accepts a partial or outdated list. With a, b, c in the store and c, x, c, a given, the unknown
// x and the second c are dropped and the missing b is appended, giving c, a, b.
void music_set_order(MusicStore& store, const std::vector<std::string>& keys)
{
    auto current = music_keys(store);
    std::unordered_set<std::string> known(current.begin(), current.end());
    std::unordered_set<std::string> taken;
    std::vector<std::string> order;
    for (auto const& key : keys)
        if (known.contains(key) && taken.insert(key).second)
            order.push_back(key);
    for (auto const& key : current)
        if (taken.insert(key).second)
            order.push_back(key);
    {
        std::lock_guard guard(store.lock);
        store.state.order = std::move(order);
    }
    music_save_plan(store);
}

void music_toggle(MusicStore& store, const std::string& key, bool on)
{
    {
        std::lock_guard guard(store.lock);
        // Erased even when switching off, so repeated calls leave the key in the list once.
        std::erase(store.state.off, key);
        if (!on)
            store.state.off.push_back(key);
    }
    music_save_plan(store);
}

std::expected<void, std::string> music_remove(MusicStore& store, const std::string& key)
{
    if (key.starts_with("f:")) {
        auto name = key.substr(2);
        // Only a song of the store folder itself: no folder part, nothing outside.
        if (!is_plain_file_name(name) || !is_audio_file(name))
            return std::unexpected(std::string("Không tìm thấy file nhạc."));
        auto path = store.dir / name;
        std::error_code ec;
        // Judges the link and not its target, as the removal below also deletes just the link.
        auto status = fs::symlink_status(path, ec);
        if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status)))
            return std::unexpected(std::string("Không tìm thấy file nhạc."));
        // False without an error means that the file vanished since the check; that is reported as
        // not found.
        if (!fs::remove(path, ec) || ec)
            return std::unexpected(ec ? ec.message() : std::string("Không tìm thấy file nhạc."));
        music_scan(store);
        music_save_plan(store);
        return {};
    }
    auto id = youtube_key_id(key);
    {
        std::lock_guard guard(store.lock);
        // An unknown video counts as removed: success, with no rescan and no save.
        if (!store.find_item(id))
            return {};
        // The signal is raised before the record goes, since erasing drops the record's share of
        // it.
        if (auto found = store.state.downloads.find(id); found != store.state.downloads.end()) {
            if (found->second.cancel)
                found->second.cancel->raise();
            store.state.downloads.erase(found);
        }
        // The item leaves the state before its file is deleted; the other way round, a listing
        // made in between would show it as "queued".
        std::erase_if(store.state.yt, [&](const YtItem& item) { return item.id == id; });
    }
    if (auto file = music_find_file(store.yt_dir, id)) {
        std::error_code ec;
        // fs::remove would also delete an empty folder, so a folder bearing the item's name is
        // left alone. A failed deletion does not fail the edit.
        if (!fs::is_directory(fs::symlink_status(file->path, ec)))
            fs::remove(file->path, ec);
    }
    music_scan(store);
    music_save_plan(store);
    return {};
}

// Clears the error of the tool and of this one item, which makes the item "queued" again, then
// spawns a worker. The store must be owned by a shared_ptr, or shared_from_this throws.
void music_retry(MusicStore& store, const std::string& key)
{
    auto id = youtube_key_id(key);
    {
        std::lock_guard guard(store.lock);
        auto& tool = store.state.tool;
        // find_ytdlp runs with the lock held here, so it must never take the lock itself.
        if (tool.state == "error")
            tool = ToolStatus { find_ytdlp(store) ? "ready" : "none", 0, "" };
        if (auto found = store.state.downloads.find(id); found != store.state.downloads.end() && found->second.state == "error")
            store.state.downloads.erase(found);
    }
    store.send(MusicEvent::change());
    music_spawn_worker(store.shared_from_this());
}

// The bytes are staged under a free name only after the name, emptiness and duplicate checks. A
// duplicate returns false with nothing written, scanned or saved.
std::expected<bool, std::string> music_add_data(MusicStore& store, const std::string& name, std::string_view bytes)
{
    if (!is_audio_file(last_path_component(name)))
        return std::unexpected(std::string("Không phải file nhạc (mp3, m4a, wav, ogg, flac…)."));
    if (bytes.empty())
        return std::unexpected(std::string("File rỗng."));
    auto candidate = free_candidate(store.dir, name, bytes.size());
    if (!candidate)
        return false;
    auto written = write_staged_file(store.dir, *candidate,
        [bytes](int fd, const fs::path& target) { return write_all(fd, target, bytes); });
    if (!written)
        return std::unexpected(written.error());
    music_scan(store);
    music_save_plan(store);
    return true;
}

// One bad path does not stop the rest: wrong kinds, missing files, duplicates and failed copies
// are skipped and not counted. Scan and save run once at the end, even when nothing was copied.
std::uint64_t music_add_files(MusicStore& store, const std::vector<std::string>& paths)
{
    std::uint64_t copied = 0;
    for (auto const& text : paths) {
        auto name = std::string(last_path_component(text));
        if (!is_audio_file(name))
            continue;
        fs::path source(text);
        std::error_code ec;
        if (!fs::exists(source, ec))
            continue;
        auto size = fs::file_size(source, ec);
        if (ec)
            size = 0;
        auto candidate = free_candidate(store.dir, name, size);
        if (!candidate)
            continue;
        if (copy_into_new_file(source, store.dir, *candidate))
            ++copied;
    }
    music_scan(store);
    music_save_plan(store);
    return copied;
}
