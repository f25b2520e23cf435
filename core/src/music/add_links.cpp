/*
 * Turns pasted text into items of the music store. music_add_links parses the links, adds videos
 * directly and expands a playlist by running yt-dlp through list_playlist, whose JSON goes through
 * read_listing and read_ytdlp_metadata. Failures are gathered per link so that one bad playlist
 * does not lose the others. The plan is saved and the download worker woken once, after the last
 * link.
 */
#include "music/add_links.hpp"

#include "base/task.hpp"
#include "base/text.hpp"
#include "music/download_worker.hpp"
#include "music/file_names.hpp"
#include "music/link_parser.hpp"
#include "music/music_settings.hpp"
#include "music/ytdlp_run.hpp"
#include "music/ytdlp_tool.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstring>

namespace {

// The store is held by value to stay alive across suspensions; program and list_id are references,
// so the caller must await this call while they exist.
asio::awaitable<std::expected<std::vector<ListedVideo>, std::string>> list_playlist(std::shared_ptr<MusicStore> store,
    const std::filesystem::path& program, const std::string& list_id)
{
    using namespace asio::experimental::awaitable_operators;
    {
        // The lock lives in its own block because it must not be held across a co_await.
        std::lock_guard guard(store->lock);
        if (store->state.stopped)
            co_return std::unexpected(std::string("Kho nhạc đã đóng"));
    }
    auto const& settings = store->settings;
    auto launch = ytdlp_launch(*store, program,
        { "--flat-playlist", "--dump-single-json", "https://" + settings.playlist_host + "/playlist?list=" + list_id });
    auto started = ChildProcess::start(co_await asio::this_coro::executor, launch);
    if (!started)
        co_return std::unexpected(started.error());
    auto& child = **started;
    child.limit_time(settings.listing_limit);
    // A listing past its cap ends the program at once: its error stream, read beside
    // it, would otherwise stay open until the time limit.
    auto read_output = [&child, limit = settings.listing_output_limit]() -> asio::awaitable<std::expected<std::string, std::string>> {
        auto output = co_await read_pipe_capped(child.output(), limit);
        if (!output)
            child.terminate();
        // The reader reports errors as text, so passing the cap is recognised by comparing with
        // the system's message for EFBIG.
        if (!output && output.error() == std::strerror(EFBIG))
            co_return std::unexpected(std::string("Playlist quá lớn, không đọc hết được."));
        co_return output;
    };
    // Both pipes are drained together, since a child blocked on a full error pipe would never
    // finish its output. Failures come back as values, not exceptions, so one side failing does
    // not cancel the other.
    auto [output, errors] = co_await (read_output() && read_pipe_tail(child.errors(), settings.error_tail_limit));
    if (!output)
        co_return std::unexpected(output.error());
    auto code = co_await child.wait();
    if (!code)
        co_return std::unexpected(code.error());
    if (*code != 0) {
        // Error output that is not valid UTF-8 is dropped whole, and the failure text is then made
        // from the exit code alone.
        auto text = errors ? *errors : std::string();
        co_return std::unexpected(ytdlp_failure_text(is_valid_utf8(text) ? text : std::string(), *code));
    }
    co_return read_listing(*output);
}

} // namespace

Json AddLinksResult::to_json() const
{
    return Json { { "added", added }, { "dup", dup }, { "errors", errors } };
}

std::optional<ListedVideo> read_ytdlp_metadata(const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto id = entry.find("id");
    // An entry without a valid id is skipped by read_listing; the other fields are optional and
    // keep their empty defaults.
    if (id == entry.end() || !id->is_string() || !is_video_id(id->get_ref<const std::string&>()))
        return std::nullopt;
    ListedVideo video;
    video.id = id->get<std::string>();
    if (auto title = entry.find("title"); title != entry.end() && title->is_string())
        video.meta.title = first_characters(title->get_ref<const std::string&>(), 200);
    // The channel wins; a missing or null one falls back to the uploader.
    if (auto channel = entry.find("channel"); channel != entry.end() && channel->is_string())
        video.meta.author = first_characters(channel->get_ref<const std::string&>(), 100);
    else if (auto uploader = entry.find("uploader"); uploader != entry.end() && uploader->is_string())
        video.meta.author = first_characters(uploader->get_ref<const std::string&>(), 100);
    if (auto duration = entry.find("duration"); duration != entry.end() && duration->is_number())
        video.meta.duration = rounded_whole(duration->get<double>());
    return video;
}

std::expected<std::vector<ListedVideo>, std::string> read_listing(std::string_view output)
{
    auto parsed = parse_json(trim_unicode_space(to_valid_utf8(output)));
    if (!parsed)
        return std::unexpected(std::string("Không đọc được playlist."));
    std::vector<ListedVideo> videos;
    if (parsed->is_object())
        if (auto entries = parsed->find("entries"); entries != parsed->end() && entries->is_array())
            for (auto const& entry : *entries)
                if (auto video = read_ytdlp_metadata(entry))
                    videos.push_back(std::move(*video));
    // JSON that is not an object, has no entries array or has no usable entry ends here too, with
    // the same message.
    if (videos.empty())
        return std::unexpected(std::string("Playlist trống hoặc ở chế độ riêng tư."));
    return videos;
}

asio::awaitable<std::expected<AddLinksResult, std::string>> music_add_links(std::shared_ptr<MusicStore> store, std::string text)
{
    auto parsed = music_parse_links(text, youtube_hosts(store->settings));
    if (parsed.links.empty())
        co_return std::unexpected(std::string(parsed.bad > 0 ? "Link không phải YouTube. Dán link bài hát hoặc playlist YouTube."
                                                             : "Dán link YouTube vào ô trước."));
    AddLinksResult result;
    for (auto const& link : parsed.links) {
        if (link.kind == YouTubeLink::Kind::video) {
            // A single video starts without metadata; apply_ytdlp_piece fills it in when the
            // download begins. A full store raises neither counter.
            music_add_yt_item(*store, link.id, {}, result.added, result.dup);
            continue;
        }
        auto program = co_await ensure_ytdlp(store);
        if (!program) {
            // A missing tool fails this playlist only; videos later in the paste are still added.
            result.errors.push_back(program.error());
            continue;
        }
        auto listing = co_await list_playlist(store, *program, link.id);
        if (!listing) {
            result.errors.push_back(listing.error());
            continue;
        }
        for (auto& video : *listing)
            music_add_yt_item(*store, video.id, std::move(video.meta), result.added, result.dup);
    }
    // Duplicates alone change nothing in the store, so they cause neither a save nor a worker.
    if (result.added > 0) {
        music_save_plan(*store);
        music_spawn_worker(store);
    }
    // Partial success is still a success, with the failures listed in errors. Only when nothing
    // was added or already known, and something failed, does the first error become the answer.
    if (result.added > 0 || result.dup > 0 || result.errors.empty())
        co_return result;
    co_return std::unexpected(result.errors.front());
}
