/*
 * Downloads the store's missing songs one at a time with yt-dlp. A music_download_worker run
 * claims the first item without a file, awaits ytdlp_download, records the outcome and schedules a
 * successor, until nothing is left, the tool has failed or the store has stopped. While yt-dlp
 * runs, follow_output feeds its lines to apply_ytdlp_piece, which updates progress and metadata.
 * Shared state is changed under store->lock, and the running flag keeps a second worker from
 * starting beside the first.
 */
#include "music/download_worker.hpp"

#include "base/json.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "music/file_names.hpp"
#include "music/music_settings.hpp"
#include "music/staged_file.hpp"
#include "music/ytdlp_run.hpp"
#include "music/ytdlp_tool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

// Must come before the include: it makes the plain pcre2_ names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <variant>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pcre2_code* progress_pattern()
{
    // Compiled on first use and kept for the life of the process. A failed compilation leaves
    // null, which progress_number treats as no match.
    static pcre2_code* pattern = [] {
        std::string_view source = R"(\[download\]\s+([\d.]+)%)";
        int error = 0;
        PCRE2_SIZE offset = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP, &error,
            &offset, nullptr);
    }();
    return pattern;
}

std::optional<std::string> progress_number(std::string_view piece)
{
    auto* pattern = progress_pattern();
    if (!pattern)
        return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr), pcre2_match_data_free);
    int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), 0, 0, match.get(), nullptr);
    // The result is one more than the highest group matched, so 2 means the number was captured;
    // no match and errors are negative.
    if (found < 2)
        return std::nullopt;
    // Offsets come in pairs, the whole match first, so 2 and 3 bound the number: "[download]
    // 42.7% of" gives "42.7".
    auto* spans = pcre2_get_ovector_pointer(match.get());
    return std::string(piece.substr(spans[2], spans[3] - spans[2]));
}

std::vector<std::string_view> split_at(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Running one step past the end pushes the last field too, even an empty one: "a\t\tb" gives
    // three parts.
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

void sleep_then_spawn(std::shared_ptr<MusicStore> store, std::chrono::milliseconds delay)
{
    // The lambda captures nothing on purpose. Parameters are copied into the coroutine's frame,
    // while captures would vanish with the temporary lambda before the timer fires.
    spawn_task([](std::shared_ptr<MusicStore> store, std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // as_tuple turns a timer error into a value, so the worker is spawned even then.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        music_spawn_worker(std::move(store));
    }(std::move(store), delay));
}

// yt-dlp writes straight under its output name, so that name lies in a folder of the
// run's own inside `yt`: not a song name, not guessable, and removed when the run ends
// however it ends, or at the store's next opening when the process died meanwhile.
struct DownloadFolder {
    fs::path path;
    DownloadFolder() = default;
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;
    ~DownloadFolder()
    {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The song of an item that was removed while it downloaded.
void remove_downloaded(const MusicStore& store, const std::string& id)
{
    // music_find_file gives one file at a time, and an id may have several with different
    // extensions. The count bounds the loop should a file keep reappearing.
    for (int guard = 0; guard < 16; ++guard) {
        auto file = music_find_file(store.yt_dir, id);
        std::error_code ec;
        // symlink_status does not follow links, so a link to a directory is itself removed while a
        // real directory is left alone.
        if (!file || fs::is_directory(fs::symlink_status(file->path, ec)) || !fs::remove(file->path, ec))
            return;
    }
}

enum class OutputEnd { ended, cancelled, failed };

struct OutputOutcome {
    OutputEnd end = OutputEnd::ended;
    // Holds the message of a failed read. On cancellation, "no-wait" means the child could not be
    // terminated, so the caller must not wait for its exit.
    std::string failure;
};

// Reads the standard output line by line and handles each piece, watching the cancel signal.
asio::awaitable<OutputOutcome> follow_output(MusicStore& store, const std::string& id, CancelSignal& cancel,
    ChildProcess& child, Clock::time_point& last_event)
{
    using namespace asio::experimental::awaitable_operators;
    // Keeps an unfinished line between reads, so a character split across two reads is whole again
    // before the UTF-8 repair.
    std::string pending;
    char buffer[8192];
    auto handle_line = [&](std::string_view line) {
        auto text = to_valid_utf8(line);
        std::size_t start = 0;
        // Progress may be redrawn with '\r' inside one line, so both '\r' and '\n' end a piece;
        // empty pieces are skipped.
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
                if (i > start && apply_ytdlp_piece(store, id, std::string_view(text).substr(start, i - start))) {
                    auto now = Clock::now();
                    // Progress is stored for each piece, but listeners hear of it at most about
                    // twice a second.
                    if (now - last_event > std::chrono::milliseconds(500)) {
                        last_event = now;
                        store.send(MusicEvent::change());
                    }
                }
                start = i + 1;
            }
    };
    for (;;) {
        // The first side to succeed wins and the other is cancelled. as_tuple matters here: an end
        // of file thrown as an exception would count as a failure, and the wait would go on for
        // the cancel signal.
        auto next = co_await (child.output().async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable))
            || cancel.wait());
        if (next.index() == 1) {
            if (!child.exited() && !child.terminate())
                co_return OutputOutcome { OutputEnd::cancelled, "no-wait" };
            co_return OutputOutcome { OutputEnd::cancelled, "" };
        }
        auto [ec, count] = std::get<0>(next);
        pending.append(buffer, count);
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            handle_line(std::string_view(pending).substr(0, newline + 1));
            pending.erase(0, newline + 1);
        }
        // A line without end is handled in pieces rather than held without bound.
        if (pending.size() > 65536) {
            handle_line(pending);
            pending.clear();
        }
        if (ec == asio::error::eof) {
            // The last line may come without a newline.
            if (!pending.empty())
                handle_line(pending);
            co_return OutputOutcome {};
        }
        if (ec) {
            // Ending the child also closes its error pipe, which the caller reads in parallel and
            // waits for.
            child.terminate();
            co_return OutputOutcome { OutputEnd::failed, ec.message() };
        }
    }
}

} // namespace

std::string ytdlp_output_template(const fs::path& folder_path)
{
    std::string folder;
    // yt-dlp reads '%' as the start of a field, so one in the folder's path is doubled: "/a/50%"
    // becomes "/a/50%%".
    for (char c : folder_path.string()) {
        folder += c;
        if (c == '%')
            folder += '%';
    }
    return (fs::path(folder) / "%(id)s.%(ext)s").string();
}

bool apply_ytdlp_piece(MusicStore& store, const std::string& id, std::string_view piece)
{
    // Gives true for progress alone, which is what makes follow_output announce a change; metadata
    // is stored without a notice of its own.
    if (auto number = progress_number(piece)) {
        auto parsed = parse_decimal(*number);
        // A number that cannot be parsed shows as 0, and values above 100 are capped.
        std::int64_t percent = parsed ? std::min<std::int64_t>(rounded_whole(*parsed), 100) : 0;
        std::lock_guard guard(store.lock);
        if (auto found = store.state.downloads.find(id); found != store.state.downloads.end())
            found->second.progress = percent;
        return true;
    }
    if (piece.size() >= 5 && piece.starts_with("META\t")) {
        auto fields = split_at(piece.substr(5), '\t');
        // The fields are title, channel and duration, as laid out by the --print option in
        // ytdlp_download. Any other count drops the piece.
        if (fields.size() != 3)
            return false;
        std::lock_guard guard(store.lock);
        auto* item = store.find_item(id);
        if (!item)
            return false;
        // Only gaps are filled, so what a playlist listing already gave stays. "NA" is how yt-dlp
        // prints a missing field.
        if (item->meta.title.empty())
            item->meta.title = first_characters(fields[0], 200);
        if (item->meta.author.empty() && fields[1] != "NA")
            item->meta.author = first_characters(fields[1], 100);
        if (item->meta.duration == 0) {
            auto parsed = parse_decimal(fields[2]);
            item->meta.duration = parsed ? rounded_whole(*parsed) : 0;
        }
    }
    return false;
}

void music_add_yt_item(MusicStore& store, const std::string& id, YtMeta meta, std::uint64_t& added, std::uint64_t& dup)
{
    std::lock_guard guard(store.lock);
    // A full store returns before the duplicate check, so neither counter moves.
    if (store.state.yt.size() >= max_youtube_items)
        return;
    if (store.find_item(id)) {
        ++dup;
        return;
    }
    meta.added = now_ms();
    store.state.yt.push_back({ id, std::move(meta) });
    ++added;
}

void music_spawn_worker(std::shared_ptr<MusicStore> store)
{
    // May be called at any time: a worker that finds another one running ends at once.
    spawn_task(music_download_worker(std::move(store)));
}

void music_worker_start_later(std::shared_ptr<MusicStore> store)
{
    // Read before the move, because the order in which call arguments are evaluated is not fixed.
    auto delay = store->settings.first_worker_delay;
    sleep_then_spawn(std::move(store), delay);
}

void music_worker_restart_later(std::shared_ptr<MusicStore> store)
{
    sleep_then_spawn(std::move(store), std::chrono::milliseconds(300));
}

asio::awaitable<void> music_download_worker(std::shared_ptr<MusicStore> store)
{
    std::string id;
    // Shared with the download's entry in the store, so whoever finds that entry can raise it
    // while the transfer runs.
    auto cancel = std::make_shared<CancelSignal>();
    {
        // Choosing the item and setting running happen under one lock, so two workers starting
        // together cannot both claim a song.
        std::lock_guard guard(store->lock);
        auto& state = store->state;
        if (state.running || state.stopped)
            co_return;
        auto files = music_downloaded_files(store->yt_dir);
        for (auto const& item : state.yt) {
            if (files.contains(item.id))
                continue;
            auto download = state.downloads.find(item.id);
            // Failed items are passed over; otherwise the first one would be retried endlessly and
            // block those behind it.
            if (download != state.downloads.end() && download->second.state == "error")
                continue;
            id = item.id;
            break;
        }
        // With nothing left to fetch the chain ends here, and a later spawn has to start it again.
        if (id.empty())
            co_return;
        state.running = true;
        state.downloads[id] = DownloadState { "downloading", "", 0, cancel };
    }
    store->send(MusicEvent::change());

    auto outcome = co_await ytdlp_download(store, id, cancel);

    std::string title;
    bool listed = false;
    {
        std::lock_guard guard(store->lock);
        // Looked up afresh, since the item may have been removed during the download or gained its
        // title from the metadata.
        if (auto* item = store->find_item(id)) {
            listed = true;
            title = item->meta.title;
        }
    }
    auto shown = printable_text(title.empty() ? id : title);
    if (outcome) {
        // The file was already published into the music folder, so a song no longer listed has to
        // be deleted again.
        if (!listed)
            remove_downloaded(*store, id);
        {
            std::lock_guard guard(store->lock);
            store->state.downloads.erase(id);
        }
        if (listed)
            store->send(MusicEvent::log("ok", "Đã tải nhạc: " + shown));
        music_scan(*store);
        music_save_plan(*store);
    } else {
        if (listed) {
            {
                std::lock_guard guard(store->lock);
                if (auto found = store->state.downloads.find(id); found != store->state.downloads.end()) {
                    found->second.state = "error";
                    found->second.message = outcome.error();
                    // The download is over, so its cancel signal is let go.
                    found->second.cancel.reset();
                }
            }
            store->send(MusicEvent::log("bad", "Tải nhạc YouTube lỗi (" + shown + "): " + printable_text(outcome.error())));
        }
        store->send(MusicEvent::change());
    }

    bool tool_failed = false;
    bool stopped = false;
    {
        std::lock_guard guard(store->lock);
        // Has to be cleared before the restart, or the next worker would see it set and end at
        // once.
        store->state.running = false;
        tool_failed = store->state.tool.state == "error";
        stopped = store->state.stopped;
    }
    // A broken tool would fail each remaining song in the same way, so the chain stops instead of
    // marking them all as errors.
    if (!tool_failed && !stopped)
        music_worker_restart_later(std::move(store));
}

asio::awaitable<std::expected<void, std::string>> ytdlp_download(std::shared_ptr<MusicStore> store, std::string id,
    std::shared_ptr<CancelSignal> cancel)
{
    using namespace asio::experimental::awaitable_operators;
    auto program = co_await ensure_ytdlp(store);
    if (!program)
        co_return std::unexpected(program.error());
    {
        // Fetching the tool may have taken long, so a stop or cancellation raised meanwhile is
        // caught before anything is started.
        std::lock_guard guard(store->lock);
        if (store->state.stopped || cancel->raised())
            co_return std::unexpected(std::string("đã huỷ"));
    }
    // Declared before the child so that it is destroyed after it, and kept until the return value,
    // which publishes the file, has been computed.
    DownloadFolder folder;
    folder.path = staged_path(store->yt_dir);
    // An existing directory gives false without an error code, hence the text of its own.
    if (std::error_code ec; !fs::create_directory(folder.path, ec))
        co_return std::unexpected(ec ? ec.message() : std::string("Không tạo được thư mục tải nhạc."));
    auto last_event = Clock::now();
    auto const& settings = store->settings;
    // --print quiets yt-dlp, so --progress brings back the lines that progress_number reads, and
    // --newline puts each on its own line. The format list prefers m4a, then webm, then whatever
    // audio is best.
    auto launch = ytdlp_launch(*store, *program,
        { "--no-playlist", "--no-part", "--newline", "--progress", "--no-simulate", "-f",
            "bestaudio[ext=m4a]/bestaudio[ext=webm]/bestaudio", "--print",
            "before_dl:META\t%(title)s\t%(channel)s\t%(duration)s", "-o", ytdlp_output_template(folder.path),
            settings.watch_base + "/watch?v=" + id });
    auto started = ChildProcess::start(co_await asio::this_coro::executor, launch);
    if (!started)
        co_return std::unexpected(started.error());
    auto& child = **started;
    child.limit_time(settings.download_limit);

    // Both pipes are read at once so that a full error pipe cannot stall the child. follow_output
    // reports trouble as a value, which lets the error reader finish instead of being cancelled.
    auto [output, errors] = co_await (follow_output(*store, id, *cancel, child, last_event)
        && read_pipe_tail(child.errors(), settings.error_tail_limit));
    if (output.end == OutputEnd::cancelled) {
        // Only reaps the killed child; its exit code says nothing once it was cancelled.
        if (output.failure.empty())
            (void)co_await child.wait();
        co_return std::unexpected(std::string("đã huỷ"));
    }
    if (output.end == OutputEnd::failed)
        co_return std::unexpected(output.failure);
    auto code = co_await child.wait();
    if (!code)
        co_return std::unexpected(code.error());
    if (*code != 0) {
        auto text = errors ? *errors : std::string();
        co_return std::unexpected(ytdlp_failure_text(is_valid_utf8(text) ? text : std::string(), *code));
    }
    // The extension depends on the format yt-dlp picked, so the file is found by its id.
    auto file = music_find_file(folder.path, id);
    if (!file)
        co_return std::unexpected(std::string("Không thấy file nhạc sau khi tải."));
    // Reached only after exit code 0, so an unfinished download does not get a song's name in the
    // music folder.
    co_return publish_staged_file(file->path, store->yt_dir / file->name);
}
