#include "live/euler_key.hpp"

#include "base/file_reader.hpp"
#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "lines/line_tables.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr auto key_file_name = "euler_key.txt";
constexpr auto key_mode = fs::perms::owner_read | fs::perms::owner_write;

bool path_exists(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

// The mode is one word; anything much longer is not a mode file.
constexpr std::size_t tt_mode_file_most = 4096;

fs::path tt_mode_path()
{
    static const fs::path path = core_paths().data / "tt_mode.txt"; // the root is fixed before anything asks
    return path;
}

bool is_tt_mode(std::string_view mode)
{
    return mode == "auto" || mode == "euler_first" || mode == "webview_only";
}

namespace {

// One fact as the last full read found it, and when that read was. A read that began
// before the fact was last forgotten may have seen the files as they were, so it is
// not kept.
template<class Value>
class RecentFact {
public:
    std::uint64_t generation() const
    {
        std::lock_guard guard(lock_);
        return generation_;
    }
    void keep(Value value, std::uint64_t read_in)
    {
        std::lock_guard guard(lock_);
        if (read_in != generation_)
            return;
        value_ = std::move(value);
        read_at_ = std::chrono::steady_clock::now();
    }
    void forget()
    {
        std::lock_guard guard(lock_);
        ++generation_;
        read_at_.reset();
    }
    std::optional<Value> younger_than(std::chrono::milliseconds age) const
    {
        std::lock_guard guard(lock_);
        if (!read_at_ || std::chrono::steady_clock::now() - *read_at_ >= age)
            return std::nullopt;
        return value_;
    }

private:
    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;
    Value value_ {};
    std::optional<std::chrono::steady_clock::time_point> read_at_;
};

RecentFact<std::string>& recent_mode()
{
    static RecentFact<std::string> fact;
    return fact;
}

RecentFact<bool>& recent_key_presence()
{
    static RecentFact<bool> fact;
    return fact;
}

// The last content read of a file, with the stamp the file had just before the read.
struct KeptText {
    std::optional<FileStamp> stamp;
    std::string text;
};

} // namespace

std::string read_tt_mode()
{
    // Asked for every snapshot, on every line: a settled file that still has the stamp
    // it had at the last read is not read again (one stat instead of open, read, close).
    static std::mutex lock;
    static KeptText kept;
    auto generation = recent_mode().generation();
    auto path = tt_mode_path();
    std::string text;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        auto stamp = settled_stamp(info);
        std::lock_guard guard(lock);
        if (stamp && kept.stamp == stamp) {
            text = kept.text;
        } else {
            // Read on the line thread: a FIFO in its place must not stall it.
            text = read_small_regular_file(path, tt_mode_file_most).value_or("");
            kept = { stamp, text };
        }
    }
    auto trimmed = trim_unicode_space(text);
    std::string mode = trimmed == "euler_first" || trimmed == "webview_only" ? std::string(trimmed) : std::string("auto");
    recent_mode().keep(mode, generation);
    return mode;
}

void tt_mode_written()
{
    recent_mode().forget();
}

std::string recent_tt_mode(std::chrono::milliseconds fresh_for)
{
    if (auto kept = recent_mode().younger_than(fresh_for))
        return *kept;
    return read_tt_mode();
}

std::optional<fs::path> euler_key_path()
{
    if (auto config = text_setting("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute())
        return fs::path(*config) / "fernwick" / key_file_name;
    if (auto home = text_setting("HOME"); home && fs::path(*home).is_absolute())
        return fs::path(*home) / ".config" / "fernwick" / key_file_name;
    return std::nullopt;
}

namespace {

// A key is a couple of hundred bytes; a file much larger than that is not a key file.
constexpr std::size_t key_file_most = 64 * 1024;

enum class KeyFileState { absent, ignored, unreadable, read };

struct KeyFile {
    KeyFileState state = KeyFileState::absent;
    std::string text;
};

// Why a file cannot be trusted with the key, or nothing when it can.
std::optional<std::string_view> distrust_reason(const struct stat& info)
{
    if (info.st_uid != ::geteuid())
        return "tệp không thuộc người dùng đang chạy chương trình";
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return "người khác cũng ghi được vào tệp";
    return std::nullopt;
}

void log_ignored_once(const fs::path& path, std::string_view reason)
{
    static std::mutex lock;
    static std::set<std::string> logged;
    auto entry = path.string() + '\n' + std::string(reason);
    {
        std::lock_guard guard(lock);
        if (!logged.insert(entry).second)
            return;
    }
    log_line("warn", fmt::format("[Khoá Euler] Bỏ qua {}: {}", to_valid_utf8(path.string()), reason));
}

// Opens and reads one candidate whose name was found trustworthy. The checks are made
// again on the opened file itself, so a file swapped in between cannot slip past them;
// a pipe or a folder in its place cannot hold up the reader either.
KeyFile read_key_file_now(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return { KeyFileState::unreadable, {} };
    KeyFile file { KeyFileState::unreadable, {} };
    struct stat opened {};
    if (::fstat(fd, &opened) == 0) {
        if (auto reason = distrust_reason(opened)) {
            log_ignored_once(path, *reason);
            file.state = KeyFileState::ignored;
        } else if (S_ISREG(opened.st_mode)) {
            if (auto text = read_bounded(fd, key_file_most))
                file = { KeyFileState::read, std::move(*text) };
        }
    }
    ::close(fd);
    return file;
}

// The key files as last read, by place, with the stamp each had just before its read.
struct KeptKeyFile {
    FileStamp stamp;
    KeyFile file;
};

// Looked for in every snapshot, on every line: a settled file that still has the stamp
// it had when it was read is not opened again. Only a file that was read is kept, so a
// failure to open one is tried again the next time.
KeyFile read_key_file(const fs::path& path)
{
    static std::mutex lock;
    static std::map<fs::path, KeptKeyFile> kept;
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0)
        return {};
    if (auto reason = distrust_reason(named)) {
        log_ignored_once(path, *reason);
        return { KeyFileState::ignored, {} };
    }
    auto stamp = settled_stamp(named);
    std::lock_guard guard(lock);
    auto found = kept.find(path);
    if (stamp && found != kept.end() && found->second.stamp == *stamp)
        return found->second.file;
    auto file = read_key_file_now(path);
    if (stamp && file.state == KeyFileState::read)
        kept.insert_or_assign(path, KeptKeyFile { *stamp, file });
    else if (found != kept.end())
        kept.erase(found);
    return file;
}

std::vector<fs::path> key_file_places_now()
{
    std::vector<fs::path> places { core_paths().base / key_file_name };
    if (auto own = euler_key_path())
        places.push_back(*own);
    places.push_back(core_paths().companion / key_file_name);
    return places;
}

// Asked for in every snapshot: the places are made again only when the settings that
// name the user's own place have changed, since making a path parses it whole.
std::shared_ptr<const std::vector<fs::path>> key_file_places()
{
    static std::mutex lock;
    static std::optional<std::pair<std::string, std::string>> made_for;
    static std::shared_ptr<const std::vector<fs::path>> places;
    auto settings = std::pair(text_setting("XDG_CONFIG_HOME").value_or(""), text_setting("HOME").value_or(""));
    std::lock_guard guard(lock);
    if (made_for != settings) {
        places = std::make_shared<const std::vector<fs::path>>(key_file_places_now());
        made_for = std::move(settings);
    }
    return places;
}

// Writes the key where it belongs and tells where it went.
std::expected<fs::path, std::string> write_key_file(const std::string& key)
{
    auto base_place = core_paths().base / key_file_name;
    auto first = write_file_atomic(base_place, key, key_mode);
    if (first)
        return base_place;
    if (path_exists(base_place)) {
        // A file the user made read-only is still replaced: only its owner's write bit is added.
        std::error_code ec;
        fs::permissions(base_place, fs::perms::owner_write, fs::perm_options::add, ec);
        if (write_file_atomic(base_place, key, key_mode))
            return base_place;
    }
    auto own = euler_key_path();
    if (!own)
        return std::unexpected(first.error());
    std::error_code ec;
    fs::create_directories(own->parent_path(), ec);
    fs::permissions(own->parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    auto second = write_file_atomic(*own, key, key_mode);
    if (second)
        return *own;
    return std::unexpected(first.error() + " | " + second.error());
}

std::string shadowed_text(const fs::path& written, const EulerKeySource& in_force)
{
    auto written_text = to_valid_utf8(written.string());
    if (in_force.file && *in_force.file != written)
        return fmt::format("đã ghi vào {} nhưng tệp {} được đọc trước nên khoá mới chưa có hiệu lực", written_text,
            to_valid_utf8(in_force.file->string()));
    return fmt::format("đã ghi vào {} nhưng không đọc lại được khoá từ tệp này", written_text);
}

std::string environment_key()
{
    auto from_environment = text_setting("EULER_API_KEY").value_or("");
    return std::string(trim_unicode_space(from_environment));
}

EulerKeySource find_euler_key_now()
{
    auto places = key_file_places();
    for (auto const& place : *places) {
        auto file = read_key_file(place);
        if (file.state == KeyFileState::absent || file.state == KeyFileState::ignored)
            continue;
        // Only the first file that counts is used: a blank or unreadable one hides the later ones.
        if (file.state == KeyFileState::read)
            if (auto key = trim_unicode_space(file.text); !key.empty())
                return { std::string(key), place };
        return { environment_key(), place };
    }
    return { environment_key(), std::nullopt };
}

} // namespace

EulerKeySource find_euler_key()
{
    auto generation = recent_key_presence().generation();
    auto found = find_euler_key_now();
    recent_key_presence().keep(!found.key.empty(), generation);
    return found;
}

bool recent_has_euler_key(std::chrono::milliseconds fresh_for)
{
    if (auto kept = recent_key_presence().younger_than(fresh_for))
        return *kept;
    return !find_euler_key().key.empty();
}

std::string read_euler_key()
{
    return find_euler_key().key;
}

std::expected<void, std::string> save_euler_key(const std::string& key)
{
    auto written = write_key_file(key);
    recent_key_presence().forget();
    if (!written)
        return std::unexpected(std::move(written.error()));
    auto in_force = find_euler_key();
    if (in_force.key == key)
        return {};
    return std::unexpected(shadowed_text(*written, in_force));
}

void remove_euler_key_files()
{
    std::error_code ec;
    fs::remove(core_paths().base / key_file_name, ec);
    if (auto own = euler_key_path())
        fs::remove(*own, ec);
    recent_key_presence().forget();
}

