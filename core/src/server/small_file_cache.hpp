#pragma once
// Small files served lately, kept in memory, so that the next request for one is
// answered on the connection's own thread: no hop to the blocking pool, no open and
// no read, only a stat that shows the name still leads to the same, unchanged file.
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

// What tells one version of a file from another: the inode, its size and its times.
// Every write, rename over, chmod or touch moves the change time to the present.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    bool operator==(const FileIdentity& other) const;
};

FileIdentity identity_of(const struct stat& info);

struct CachedFile {
    FileIdentity identity;
    std::string_view content_type; // from the table of media types, which lives as long as the program
    std::string last_modified;
    std::shared_ptr<const std::string> bytes;
};

// Whether a file whose inode changed at `changed` may be kept when it was read at
// `read_at`. The file system stamps times from a clock that moves in ticks, so a file
// changed within `settle` of its read could change again under the same stamp and the
// stat would not show it; once the stamp is older than that, any later change shows.
bool settled(const timespec& changed, std::chrono::system_clock::time_point read_at, std::chrono::milliseconds settle);

// Bounded by the bytes it holds (files, their names and a little for each entry);
// the one unused longest goes first. Safe to use from any thread.
class SmallFileCache {
public:
    explicit SmallFileCache(std::size_t byte_limit);

    // The entry kept under `name`, if any; it may be stale, which the caller checks.
    std::shared_ptr<const CachedFile> find(const std::string& name);
    void keep(std::string name, std::shared_ptr<const CachedFile> file);
    // Drops the entry under `name` when it is still `file` (found stale by the caller).
    void forget(const std::string& name, const std::shared_ptr<const CachedFile>& file);

    std::size_t bytes_held() const;

private:
    struct Entry {
        std::string name;
        std::shared_ptr<const CachedFile> file;
        std::size_t cost = 0;
    };
    using Order = std::list<Entry>; // most recently used first

    static std::size_t cost_of(const std::string& name, const CachedFile& file);

    mutable std::mutex lock_;
    std::size_t byte_limit_;
    std::size_t bytes_ = 0;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> by_name_; // views into the entries' names
};

// The process's cache of small static files.
SmallFileCache& small_file_cache();
