/*
 * Runs an upload as a job on the line's engine and wraps its outcome as a JSON-RPC reply with a
 * null id. The song's name comes from the query and its bytes are moved out of the request, so the
 * body must not be used afterwards.
 */
#include "server/music_upload_http.hpp"

#include "base/web_url.hpp"
#include "commands/music_upload.hpp"
#include "commands/rpc_request.hpp"
#include "lines/line_jobs.hpp"

namespace {

std::string name_from_query(std::string_view query)
{
    std::string name;
    // The last `name` wins; without one, the job gets an empty name.
    for (auto& [key, value] : parse_form_pairs(query))
        if (key == "name")
            name = std::move(value);
    return name;
}

} // namespace

std::uint64_t music_upload_body_limit()
{
    return largest_music_upload;
}

HttpAnswer music_upload_too_large()
{
    return json_answer(http::status::payload_too_large, rpc_error_text("null", -32000, music_upload_too_large_text));
}

asio::awaitable<HttpAnswer> handle_music_upload(LineRef line, HttpRequest& request)
{
    // A named job rather than a temporary inside the co_await: g++ 12 mishandles
    // temporaries with captures of their own there.
    auto job = [name = name_from_query(request.query), bytes = std::move(request.body)](LineEngine& engine) {
        return upload_music_file(engine, name, bytes);
    };
    auto outcome = co_await ask_line(*line, std::move(job));
    RpcResult result = outcome ? std::move(*outcome) : RpcResult(std::unexpected(std::string(line_gone_text)));
    // Failures, a line that is gone included, also travel under status 200.
    co_return json_answer(http::status::ok, rpc_reply_text("null", result, "lỗi"));
}
