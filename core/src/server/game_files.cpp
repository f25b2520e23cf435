#include "server/game_files.hpp"

#include "base/text.hpp"
#include "server/static_files.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace {

// Code and data of a game change while it is being made; the browser must fetch them anew.
bool wants_no_store(std::string_view path)
{
    std::string plus_kept;
    for (char c : path)
        plus_kept += c == '+' ? std::string("%2B") : std::string(1, c);
    auto lowered = to_lower_unicode(to_valid_utf8(percent_decode(plus_kept)));
    constexpr std::array<std::string_view, 5> endings = { ".html", ".js", ".mjs", ".css", ".json" };
    for (auto ending : endings)
        if (lowered.ends_with(ending))
            return true;
    return false;
}

} // namespace

asio::awaitable<HttpAnswer> serve_game_file(LineRef line, HttpRequest& request)
{
    std::optional<std::filesystem::path> folder;
    {
        std::shared_lock guard(line->shared->web_state_lock);
        if (line->shared->web_state)
            folder = line->shared->web_state->public_dir;
    }
    if (!folder)
        co_return empty_answer(http::status::not_found);
    auto path = request.path.empty() ? std::string("/") : request.path;
    // A `public` that is itself a link out of the game must not open another folder.
    auto answer = co_await serve_static_files(*folder, request, path, { .any_case = true, .within_parent = true });
    // Without these the browser cannot revalidate, so an edited game file shows at the next load.
    answer.headers.erase(http::field::etag);
    answer.headers.erase(http::field::last_modified);
    if (wants_no_store(path))
        answer.headers.set(http::field::cache_control, no_store);
    co_return answer;
}
