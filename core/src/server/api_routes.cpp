/*
 * Turns a line's state, debug report and music status into JSON answers, and serves game
 * thumbnails from disk. The three line handlers await ask_line; when it gives nothing, state and
 * debug answer 503 with no body, while music still answers 200 with "shared" false. The thumbnail
 * handler checks the id first, because the id becomes a folder name under both base folders, and
 * then hands the search to run_blocking.
 */
#include "server/api_routes.hpp"

#include "base/json.hpp"
#include "commands/debug_report.hpp"
#include "commands/http_jobs.hpp"
#include "game/game_file_reads.hpp"
#include "lines/line_jobs.hpp"

#include <array>
#include <utility>

namespace fs = std::filesystem;

namespace {

HttpAnswer json_ok(const Json& value)
{
    return json_answer(http::status::ok, json_dump(value));
}

// A line whose thread has ended answers nothing; these routes do not say "Line đã tắt".
HttpAnswer line_silent()
{
    return empty_answer(http::status::service_unavailable);
}

struct Thumbnail {
    std::string bytes;
    std::string_view type;
};

// The order is the preference: a folder holding both thumb.jpg and thumb.webp serves the jpg.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> thumbnail_kinds = { {
    { "thumb.jpg", "image/jpeg" },
    { "thumb.png", "image/png" },
    { "thumb.webp", "image/webp" },
} };

bool is_file(const fs::path& path)
{
    // With the error_code overload a missing path or a failed lookup counts as no file instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The file only when it lies in its game's folder: a link that leads out of it is no thumbnail.
std::optional<std::string> read_confined(const fs::path& folder, const fs::path& file)
{
    std::error_code ec;
    auto root = fs::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    // Both paths are resolved, so a game folder that is itself a link still matches. A thumb.png
    // linking to ../other/thumb.png resolves to a different parent and is refused, as is a target
    // in a subfolder.
    auto target = fs::canonical(file, ec);
    if (ec || target.parent_path() != root)
        return std::nullopt;
    return read_regular_file_capped(target, thumbnail_cap);
}

// Nothing when no candidate is a file, or when the first that is cannot be read.
std::optional<Thumbnail> find_thumbnail(const std::string& id, const fs::path& games, const fs::path& catalog)
{
    // The folder outranks the kind: a thumb.webp in games wins over a thumb.jpg in catalog.
    for (auto const& base : { games, catalog }) {
        auto folder = base / id;
        for (auto const& [name, type] : thumbnail_kinds) {
            auto file = folder / name;
            if (!is_file(file))
                continue;
            auto bytes = read_confined(folder, file);
            if (!bytes)
                return std::nullopt;
            return Thumbnail { std::move(*bytes), type };
        }
    }
    return std::nullopt;
}

bool is_id_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

bool is_thumbnail_id(std::string_view id)
{
    // Emptiness is tested first because id[0] is read in the same condition.
    if (id.empty() || id.size() > 41 || !is_id_start(id[0]))
        return false;
    for (char c : id)
        if (!is_id_start(c) && c != '-' && c != '_')
            return false;
    return true;
}

asio::awaitable<HttpAnswer> handle_api_state(LineRef line)
{
    auto snapshot = co_await ask_line(*line, job_state_snapshot);
    co_return snapshot ? json_ok(*snapshot) : line_silent();
}

asio::awaitable<HttpAnswer> handle_api_debug(LineRef line)
{
    auto report = co_await ask_line(*line, build_debug_info);
    co_return report ? json_ok(*report) : line_silent();
}

asio::awaitable<HttpAnswer> handle_api_music(LineRef line)
{
    auto status = co_await ask_line(*line, job_music_status);
    auto answer = json_ok(status ? *status : Json { { "shared", false } });
    answer.headers.set(http::field::cache_control, no_store);
    co_return answer;
}

// The id and paths come by value, so the coroutine owns them until they move into the search.
asio::awaitable<HttpAnswer> handle_api_thumb(std::string id, fs::path games, fs::path catalog)
{
    if (!is_thumbnail_id(id))
        co_return empty_answer(http::status::not_found);
    // Named first (see run_blocking).
    auto search = [id = std::move(id), games = std::move(games), catalog = std::move(catalog)] {
        return find_thumbnail(id, games, catalog);
    };
    auto found = co_await run_blocking(std::move(search));
    if (!found)
        co_return empty_answer(http::status::not_found);
    HttpAnswer answer;
    answer.headers.set(http::field::content_type, found->type);
    // A client may keep the picture but must ask again before reusing it.
    answer.headers.set(http::field::cache_control, "no-cache");
    answer.body = std::move(found->bytes);
    co_return answer;
}
