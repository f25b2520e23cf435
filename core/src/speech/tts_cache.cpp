/*
 * Trims the speech cache folder from a background coroutine that hands one run at a time to the
 * blocking pool. A run walks the folder once, deleting stale temporary and tiny files on the way
 * and noting the rest. If those exceed a limit, they are sorted by modification time and removed
 * from the oldest on. A run that throws is logged, and the next follows after the usual pause.
 */
#include "speech/tts_cache.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "speech/speech_settings.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mebibyte = 1'048'576;
// Pruning starts above the triggers but goes down to the lower targets, which leaves room for new
// files before the next trimming.
constexpr std::uint64_t size_trigger = 500 * mebibyte;
constexpr std::size_t count_trigger = 8000;
constexpr std::uint64_t size_target = 350 * mebibyte;
constexpr std::size_t count_target = 6000;
constexpr std::uint64_t tiny_file = 100;
// A tiny file younger than this may still be being written; so may a temporary file,
// which on Linux can be deleted under the writer that is filling it.
constexpr auto settle_age = std::chrono::seconds(60);

struct CacheEntry {
    fs::path path;
    std::uint64_t size = 0;
    fs::file_time_type modified;
};

// A time in the future counts as age zero, so a file stamped ahead of the clock is kept instead of
// judged by a negative age.
bool older_than_settle_age(fs::file_time_type modified, fs::file_time_type now)
{
    auto age = modified > now ? fs::file_time_type::duration::zero() : now - modified;
    return age > settle_age;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

std::optional<PruneOutcome> prune_tts_cache_folder(const fs::path& folder)
{
    auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec)
        return std::nullopt;

    std::vector<CacheEntry> entries;
    std::uint64_t total = 0;
    // A listing that fails midway ends the walk without throwing, and the entries gathered so far
    // are still pruned.
    for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const& entry = *it;
        std::error_code entry_error;
        // Never a folder, and not what a link points to.
        if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error))
            continue;
        auto modified = entry.last_write_time(entry_error);
        // A file may vanish between being listed and being asked about; it is then passed over.
        if (entry_error)
            continue;
        if (entry.path().filename().string().ends_with(".tmp")) {
            if (older_than_settle_age(modified, now))
                remove_quietly(entry.path());
            continue;
        }
        auto size = entry.file_size(entry_error);
        if (entry_error)
            continue;
        // A tiny file still young enough to be in the making falls through and is counted like the
        // others.
        if (size < tiny_file && older_than_settle_age(modified, now)) {
            remove_quietly(entry.path()); // broken: a synthesis never leaves so little
            continue;
        }
        entries.push_back({ entry.path(), size, modified });
        total += size;
    }

    PruneOutcome outcome;
    // Either limit starts the trimming, but both targets have to be met to stop it: 9000 files of
    // 100 MiB in all lose their 3000 oldest.
    if (total > size_trigger || entries.size() > count_trigger) {
        std::stable_sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
        std::size_t count = entries.size();
        for (auto const& entry : entries) {
            if (total <= size_target && count <= count_target)
                break;
            std::error_code removal;
            // A file that cannot be removed stays in the totals, and the next oldest is tried in
            // its place.
            if (!fs::remove(entry.path, removal) || removal)
                continue;
            total -= std::min(total, entry.size);
            --count;
            ++outcome.deleted;
            outcome.freed_bytes += entry.size;
        }
    }
    outcome.remaining_bytes = total;
    return outcome;
}

std::string prune_log_text(const PruneOutcome& outcome)
{
    return fmt::format("[Giọng đọc] Đã dọn {} file cache cũ ({:.1f} MB), còn {:.1f} MB", outcome.deleted,
        static_cast<double>(outcome.freed_bytes) / mebibyte, static_cast<double>(outcome.remaining_bytes) / mebibyte);
}

void prune_tts_cache()
{
    auto outcome = prune_tts_cache_folder(core_paths().tts_cache);
    // Temporary and broken files are not in `deleted`, so a run that removed only those logs
    // nothing.
    if (outcome && outcome->deleted > 0)
        log_line("log", prune_log_text(*outcome));
}

asio::awaitable<void> tts_cache_task()
{
    auto const& settings = speech_settings();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(settings.prune_delay);
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
        try {
            co_await run_blocking(prune_tts_cache);
        } catch (...) {
            // The folder stays as it is; the next run tries again.
            log_line("warn", "[LỖI] " + fault_text(std::current_exception()));
        }
        // The wait stands outside the handler because co_await is not allowed in a catch block;
        // success and failure both pause here.
        timer.expires_after(settings.prune_interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}
