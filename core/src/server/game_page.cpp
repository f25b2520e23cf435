#include "server/game_page.hpp"

#include "commands/game_page.hpp"
#include "lines/line_jobs.hpp"

#include <mutex>
#include <shared_mutex>

namespace {

constexpr std::string_view no_game_message = "Chưa chọn game — mở Fernwick và bấm Start";

// A started game replaces the page at once; a core that went away is tried again later.
// The state that greets the socket counts too: a game started between the page's answer
// and the socket's opening sent its reload to no one.
constexpr std::string_view reload_script
    = "(()=>{const w=new WebSocket((location.protocol==='https:'?'wss':'ws')+'://'+location.host+'/ws');"
      "w.onmessage=m=>{try{const d=JSON.parse(m.data);if((d.method==='live.reload'||d.method==='live.state')&&d.params&&d.params.game)location.reload()}catch(e){}};"
      "w.onclose=()=>setTimeout(()=>location.reload(),3000)})()";

bool game_files_open(const Line& line)
{
    std::shared_lock guard(line.shared->web_state_lock);
    return line.shared->web_state.has_value();
}

HttpAnswer see_other(std::string location)
{
    auto answer = empty_answer(http::status::see_other);
    answer.headers.set(http::field::location, location);
    return answer;
}

// "?" and the query exactly as sent, when the address has one (a bare "?" included).
std::string query_suffix(const HttpRequest& request)
{
    auto target = std::string_view(request.head.target());
    return target.find('?') == std::string_view::npos ? std::string() : "?" + request.query;
}

} // namespace

std::string waiting_page(std::string_view message)
{
    return "<!doctype html><meta charset=\"utf-8\"><body style=\"background:#111;color:#ddd;font:20px sans-serif;"
           "display:grid;place-items:center;height:100vh;margin:0\">"
        + std::string(message) + "<script>" + std::string(reload_script) + "</script></body>";
}

asio::awaitable<HttpAnswer> serve_game_page(LineRef line, const HttpRequest& request)
{
    bool root = request.path.empty() || request.path == "/";
    bool open = game_files_open(*line);
    if (root)
        co_return see_other(open ? "/game.html" + query_suffix(request) : std::string("/launcher"));
    if (!open)
        co_return page_answer(waiting_page(no_game_message));
    auto answer = co_await ask_line(*line, job_game_page);
    if (!answer || !*answer)
        co_return page_answer(waiting_page(no_game_message));
    auto& page = **answer;
    if (page.status == 200)
        co_return page_answer(page.body);
    if (page.status == 404)
        co_return empty_answer(http::status::not_found);
    co_return text_answer(http::status::internal_server_error, std::move(page.body));
}
