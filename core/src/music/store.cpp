/*
 * Keeps a store's song list in step with its folders and its plan file. A scan records the files
 * on disk, music_ordered_keys merges them with the saved order and the downloaded items, and a
 * save writes the result and announces the change; read_plan turns the written file back into
 * lists at opening. Songs are named by keys, "f:" with a file name or "yt:" with a video id. Scan,
 * save and stop take the store's lock themselves, while the helpers that read the state directly
 * leave locking to their caller.
 */
#include "music/store.hpp"

#include "base/file_writer.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "music/file_names.hpp"
#include "music/link_parser.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace fs = std::filesystem;

// Room for one notice lets a raise that comes before anyone waits be kept until the wait begins.
CancelSignal::CancelSignal()
    : channel_(core_runtime().get_executor(), 1)
{
}

void CancelSignal::raise()
{
    // Set before the notice is sent, so whoever the notice wakes already finds raised() true.
    raised_ = true;
    // The channel holds one notice; a refused send means one is waiting already.
    (void)channel_.try_send(boost::system::error_code {});
}

bool CancelSignal::raised() const
{
    return raised_;
}

// Putting the notice back lets a single raise wake every waiter in turn. A receive that ends in an
// error returns normally too, so a return alone does not prove a raise; raised() tells.
boost::asio::awaitable<void> CancelSignal::wait()
{
    boost::system::error_code ec;
    co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Keep the notice for whoever waits next; a wait given up took none. A refused send
    // means a raise put one back meanwhile, which is just as good.
    if (!ec)
        (void)channel_.try_send(boost::system::error_code {});
}

// The pointer leads into `state.yt` and dangles once that vector grows or loses items, so use it
// under the same lock as the lookup. An unknown id gives null.
const YtItem* MusicStore::find_item(const std::string& id) const
{
    for (auto const& item : state.yt)
        if (item.id == id)
            return &item;
    return nullptr;
}

YtItem* MusicStore::find_item(const std::string& id)
{
    for (auto& item : state.yt)
        if (item.id == id)
            return &item;
    return nullptr;
}

fs::path store_tool_path(const MusicStore& store)
{
    return store.bin_dir / "yt-dlp";
}

namespace {

std::string name_text(const fs::path& path)
{
    return path.filename().string();
}

} // namespace

// Lowered names are computed once per file instead of in each comparison. The sort is stable, so
// names that differ only in case keep the order they came in.
void sort_folder_files(std::vector<FolderFile>& files)
{
    std::vector<std::pair<std::string, FolderFile>> keyed;
    keyed.reserve(files.size());
    // std::move is only a cast here; the file is moved inside emplace_back, after its name has
    // been read for the key.
    for (auto& file : files)
        keyed.emplace_back(to_lower_unicode(file.name), std::move(file));
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    files.clear();
    for (auto& [key, file] : keyed)
        files.push_back(std::move(file));
}

// Reads both folders without the lock and takes it only to swap the results in. Returns whether
// the signature differs from the last scan's. A folder that cannot be opened counts as empty.
bool music_scan(MusicStore& store)
{
    std::vector<FolderFile> files;
    std::error_code ec;
    for (fs::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_error;
        // The status is that of the entry itself, so a symbolic link is skipped even when it
        // points to a song.
        auto status = it->symlink_status(entry_error);
        if (entry_error || !fs::is_regular_file(status))
            continue;
        auto name = name_text(it->path());
        // A name that is no text cannot become a key, an address or a plan entry.
        if (!is_valid_utf8(name) || !is_audio_file(name))
            continue;
        auto size = it->file_size(entry_error);
        if (entry_error)
            continue;
        files.push_back({ name, size });
    }
    sort_folder_files(files);

    std::vector<std::string> yt_names;
    ec.clear();
    for (fs::directory_iterator it(store.yt_dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = name_text(it->path());
        if (!name.starts_with('.'))
            yt_names.push_back(name);
    }
    // Directory order is unspecified; unsorted, the same files could give a different signature
    // and look like a change.
    std::sort(yt_names.begin(), yt_names.end());

    // Songs a.mp3 of 10 bytes and b.mp3 of 20 with x.mp3 in `yt` give "a.mp3:10|b.mp3:20#x.mp3".
    // Sizes in `yt` are left out, so a file growing there under the same name is not a change.
    std::string signature;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i)
            signature += '|';
        signature += files[i].name + ":" + std::to_string(files[i].size);
    }
    signature += '#';
    for (std::size_t i = 0; i < yt_names.size(); ++i) {
        if (i)
            signature += ',';
        signature += yt_names[i];
    }

    std::lock_guard guard(store.lock);
    bool changed = signature != store.state.scan_signature;
    store.state.folder_files = std::move(files);
    store.state.scan_signature = std::move(signature);
    return changed;
}

// The saved order comes first, without keys whose song is gone; then items and files it does not
// mention, items ahead of files. With order f:b.mp3, yt:gone, one item X and files a.mp3 and
// b.mp3, the result is f:b.mp3, yt:X, f:a.mp3.
std::vector<std::string> music_ordered_keys(const MusicStoreState& state)
{
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> file_keys;
    std::unordered_set<std::string> item_ids;
    for (auto const& file : state.folder_files)
        file_keys.insert("f:" + file.name);
    for (auto const& item : state.yt)
        item_ids.insert(item.id);
    // A key keeps its first place, which drops duplicates in the saved order and stops the later
    // loops from repeating it.
    auto add = [&](const std::string& key) {
        if (seen.insert(key).second)
            keys.push_back(key);
    };
    for (auto const& key : state.order) {
        if (key.starts_with("f:") && file_keys.contains(key))
            add(key);
        else if (key.starts_with("yt:") && item_ids.contains(key.substr(3)))
            add(key);
    }
    for (auto const& item : state.yt)
        add("yt:" + item.id);
    for (auto const& file : state.folder_files)
        add("f:" + file.name);
    return keys;
}

// The first audio name in listing order whose stem is `id` wins. A folder or link of such a name
// is found as well, but with size 0.
std::optional<FoundFile> music_find_file(const fs::path& folder, const std::string& id)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = name_text(it->path());
        if (file_stem(name) != id || !is_audio_file(name))
            continue;
        std::error_code size_error;
        auto size = fs::is_regular_file(it->symlink_status(size_error)) ? it->file_size(size_error) : 0;
        // On failure file_size yields the largest possible number, so an error has to be turned
        // into 0 here.
        return FoundFile { name, it->path(), size_error ? 0 : size };
    }
    return std::nullopt;
}

// One walk serves many ids, with the same rules as music_find_file: the first name listed for a
// stem is kept, and what is not a regular file has size 0.
std::unordered_map<std::string, FoundFile> music_downloaded_files(const fs::path& folder)
{
    std::unordered_map<std::string, FoundFile> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = name_text(it->path());
        if (!is_audio_file(name))
            continue;
        std::string stem(file_stem(name));
        if (files.contains(stem))
            continue;
        std::error_code size_error;
        auto size = fs::is_regular_file(it->symlink_status(size_error)) ? it->file_size(size_error) : 0;
        files.emplace(stem, FoundFile { name, it->path(), size_error ? 0 : size });
    }
    return files;
}

std::string plan_file_text(const MusicStoreState& state)
{
    Json yt = Json::object();
    for (auto const& item : state.yt)
        yt[item.id] = Json { { "title", item.meta.title }, { "author", item.meta.author }, { "duration", item.meta.duration },
            { "added", item.meta.added } };
    Json plan = Json { { "order", state.order }, { "off", state.off }, { "yt", std::move(yt) } };
    return json_dump(plan);
}

// The write happens under the lock, so the file matches the state and two saves of one store
// cannot overtake each other. Events go out after it is released, leaving the sink free to use the
// store. A failed write still sends the change, because the state in memory has changed.
void music_save_plan(MusicStore& store)
{
    std::expected<void, std::string> written;
    {
        std::lock_guard guard(store.lock);
        auto& state = store.state;
        state.order = music_ordered_keys(state);
        std::unordered_set<std::string> keys(state.order.begin(), state.order.end());
        // `off` keeps only keys that are in the new order. A file missing from the last scan thus
        // loses both its place and its off mark, and if it returns later it joins behind the
        // ordered songs.
        std::erase_if(state.off, [&](const std::string& key) { return !keys.contains(key); });
        written = write_file_atomic(store.plan_file, plan_file_text(state));
    }
    if (!written)
        store.send(MusicEvent::log("bad", "Không lưu được danh sách nhạc: " + written.error()));
    store.send(MusicEvent::change());
}

// Only asks the downloads to end and does not wait for them. The flag and the signals are set
// under one lock, so no holder of that lock sees one without the other.
void music_stop(MusicStore& store)
{
    std::lock_guard guard(store.lock);
    store.state.stopped = true;
    for (auto& [id, download] : store.state.downloads)
        if (download.cancel)
            download.cancel->raise();
}

namespace {

// One element that is not text refuses the whole list; an empty array is a valid, empty list.
std::optional<std::vector<std::string>> read_text_list(const Json& value)
{
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (auto const& element : value) {
        if (!element.is_string())
            return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

// A number such as 3.5 gives nothing instead of being rounded, and read_meta then drops the whole
// record.
std::optional<std::int64_t> read_integer(const Json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// The member values in the order title, author, duration, added; a broken one gives the empty record.
YtMeta read_meta(const Json& value)
{
    // Pointers into `value`; one left null means the member is absent and its default stays.
    std::vector<const Json*> fields(4, nullptr);
    static const char* names[] = { "title", "author", "duration", "added" };
    if (value.is_object()) {
        for (int i = 0; i < 4; ++i)
            if (auto found = value.find(names[i]); found != value.end())
                fields[static_cast<std::size_t>(i)] = &*found;
    } else if (value.is_array()) {
        // Also keeps the index below within the four slots. A shorter array is fine: one element
        // sets just the title.
        if (value.size() > 4)
            return {};
        for (std::size_t i = 0; i < value.size(); ++i)
            fields[i] = &value[i];
    } else {
        return {};
    }
    YtMeta meta;
    for (int i = 0; i < 2; ++i)
        if (fields[static_cast<std::size_t>(i)]) {
            if (!fields[static_cast<std::size_t>(i)]->is_string())
                return {};
            (i == 0 ? meta.title : meta.author) = fields[static_cast<std::size_t>(i)]->get<std::string>();
        }
    // A bad number discards the texts already read as well: title "A" with duration "x" gives an
    // empty record, not one titled "A".
    for (int i = 2; i < 4; ++i)
        if (fields[static_cast<std::size_t>(i)]) {
            auto number = read_integer(*fields[static_cast<std::size_t>(i)]);
            if (!number)
                return {};
            (i == 2 ? meta.duration : meta.added) = *number;
        }
    return meta;
}

} // namespace

// Accepts an object or an array of up to three members in the order order, off, yt. Absent members
// stay empty, but one of the wrong type, null included, refuses the whole plan, and the opening
// then rebuilds the items from the downloads. A broken record inside yt costs only its own
// details, and its id is kept.
std::optional<Plan> read_plan(const Json& value)
{
    const Json* members[3] = { nullptr, nullptr, nullptr };
    if (value.is_object()) {
        static const char* names[] = { "order", "off", "yt" };
        for (int i = 0; i < 3; ++i)
            if (auto found = value.find(names[i]); found != value.end())
                members[i] = &*found;
    } else if (value.is_array()) {
        if (value.size() > 3)
            return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            members[i] = &value[i];
    } else {
        return std::nullopt;
    }
    Plan plan;
    for (int i = 0; i < 2; ++i)
        if (members[i]) {
            auto list = read_text_list(*members[i]);
            if (!list)
                return std::nullopt;
            (i == 0 ? plan.order : plan.off) = std::move(*list);
        }
    if (members[2]) {
        if (!members[2]->is_object())
            return std::nullopt;
        for (auto const& [id, meta] : members[2]->items())
            // Ids become file names and addresses; anything but a video id is dropped.
            if (is_video_id(id))
                plan.yt.push_back({ id, read_meta(meta) });
    }
    return plan;
}
