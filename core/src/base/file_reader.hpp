#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The whole content of a small file; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The rest of an open file; nothing on a read error or past `most` bytes.
std::optional<std::string> read_bounded(int fd, std::size_t most);

// The whole content of a regular file of at most `most` bytes, read without waiting:
// a pipe, a device or a folder in its place gives nothing instead of holding up the reader.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t most);

// What tells one version of a file from the next without reading it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of a file (from its stat) whose last change is old enough that any later
// change must give another stamp; nothing while it is not. A file's times come from a
// coarse clock, so a file written twice within one of its ticks, to the same size, keeps
// its stamp: a content kept by stamp is only trusted once the file has settled.
struct stat;
std::optional<FileStamp> settled_stamp(const struct stat& info);
