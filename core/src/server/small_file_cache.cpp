/*
 * Keeps recently served small files in a list ordered by last use, with a map from name to list
 * node, both guarded by one mutex together with the running byte total. A request looks up an
 * entry, compares its identity with a fresh stat, and forgets it if they differ; a file read anew
 * is kept only once its change time has settled.
 */
#include "server/small_file_cache.hpp"

namespace {

// Up to this many bytes of small files are kept for the whole process.
constexpr std::size_t cache_byte_limit = 16 * 1024 * 1024;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size && same_time(modified, other.modified)
        && same_time(changed, other.changed);
}

FileIdentity identity_of(const struct stat& info)
{
    return FileIdentity { info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim };
}

bool settled(const timespec& changed, std::chrono::system_clock::time_point read_at, std::chrono::milliseconds settle)
{
    auto stamp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec)));
    // Strictly older: with a settle of 2 s, a change at 10.0 s is refused for a read at 12.0 s and
    // accepted at 12.1 s.
    return stamp + settle < read_at;
}

SmallFileCache::SmallFileCache(std::size_t byte_limit)
    : byte_limit_(byte_limit)
{
}

std::size_t SmallFileCache::cost_of(const std::string& name, const CachedFile& file)
{
    constexpr std::size_t per_entry = 256; // the list and map nodes, the record, the header text
    return per_entry + name.size() + file.last_modified.size() + (file.bytes ? file.bytes->size() : 0);
}

std::shared_ptr<const CachedFile> SmallFileCache::find(const std::string& name)
{
    std::lock_guard guard(lock_);
    auto found = by_name_.find(name);
    if (found == by_name_.end())
        return nullptr;
    // Splicing relinks the node without copying it, so the iterator in the map stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->file;
}

void SmallFileCache::keep(std::string name, std::shared_ptr<const CachedFile> file)
{
    auto cost = cost_of(name, *file);
    // Without this check, the loop below would empty the cache and still not make room.
    if (cost > byte_limit_)
        return;
    // Whatever leaves the cache is released after the lock.
    Order leaving;
    std::lock_guard guard(lock_);
    if (auto found = by_name_.find(name); found != by_name_.end()) {
        // The map's node dies with the erase, so its entry is taken first.
        auto entry = found->second;
        bytes_ -= entry->cost;
        by_name_.erase(found);
        leaving.splice(leaving.end(), order_, entry);
    }
    while (!order_.empty() && bytes_ + cost > byte_limit_) {
        auto last = std::prev(order_.end());
        bytes_ -= last->cost;
        by_name_.erase(last->name);
        leaving.splice(leaving.end(), order_, last);
    }
    order_.push_front(Entry { std::move(name), std::move(file), cost });
    // The key must view the name inside the list node, not the moved-from argument; nodes never
    // move, so the view lasts as long as the entry.
    by_name_.emplace(order_.front().name, order_.begin());
    bytes_ += cost;
}

void SmallFileCache::forget(const std::string& name, const std::shared_ptr<const CachedFile>& file)
{
    Order leaving;
    std::lock_guard guard(lock_);
    auto found = by_name_.find(name);
    // Another thread may have replaced the stale entry since the caller's find; comparing pointers
    // leaves that newer one in place.
    if (found == by_name_.end() || found->second->file != file)
        return;
    bytes_ -= found->second->cost;
    auto entry = found->second;
    by_name_.erase(found);
    leaving.splice(leaving.end(), order_, entry);
}

std::size_t SmallFileCache::bytes_held() const
{
    std::lock_guard guard(lock_);
    return bytes_;
}

SmallFileCache& small_file_cache()
{
    static auto* cache = new SmallFileCache(cache_byte_limit); // never torn down: connections may outlive main
    return *cache;
}
