/*
 * Answers HTTP requests on 127.0.0.1. The accept loop gives each connection a session, which reads
 * one request after another for as long as the connection is kept alive. A request is split into
 * decoded path segments and query values, its Host is checked, and it is matched to a route with
 * one permitted method before a handler sees it. A picture stream takes over its connection and
 * ends it, while the other handlers return a whole response for the session to write. The port
 * must be recorded before requests arrive, because the Host check compares against it.
 */
#include "preview/preview_server.hpp"

#include "base/app_log.hpp"
#include "base/connection_caps.hpp"
#include "base/environment.hpp"
#include "base/paths.hpp"
#include "platform/capped_accept.hpp"
#include "preview/capture.hpp"
#include "preview/mjpeg_stream.hpp"
#include "preview/speech_waiters.hpp"
#include "shell/assets.hpp"
#include "speech/desktop_speech.hpp"
#include "speech/utf8_text.hpp"
#include "windows/shared_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <map>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Errors come back as the first tuple member instead of being thrown, so a client that goes away
// ends its session by a plain return.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The largest request body taken, 2 MiB; session answers a longer one with 413.
constexpr std::size_t report_body_limit = 2097152;
using namespace std::chrono_literals;

// Every peer is this machine, so the one cap is on all connections:
// FW_PREVIEW_CONNECTIONS (256), well inside the program's descriptors.
std::shared_ptr<void> take_preview_place(const asio::ip::address& peer)
{
    // Both statics are set at the first connection, so a later change of the setting has no effect
    // on a running program.
    static const auto most = environment::preview_connections();
    static ConnectionPlaces places({ most, most });
    return places.take(peer);
}

struct Candidate {
    const char* file;
    const char* type;
};
// In order of preference: a lookup stops at the first usable file, so a folder with both a jpg and
// a png shows the jpg.
constexpr std::array<Candidate, 3> thumb_candidates { { { "thumb.jpg", "image/jpeg" },
                                                        { "thumb.png", "image/png" },
                                                        { "thumb.webp", "image/webp" } } };

// The order is the precedence: a game found in both folders gets its thumbnail from games/ when it
// has one there, otherwise from the catalog.
std::array<fs::path, 2> game_folders()
{
    return { resolve_app_root() / "games", data_dir() / "catalog" };
}

// Decodes %XX pairs and leaves malformed ones as they stand: "%41" gives "A", while "%zz" and a
// trailing "%4" stay unchanged. The result can hold any byte, a slash included, so callers check
// it before using it in a path.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        // The bound keeps both digits inside the text; the extra step of 2 and the loop's own step
        // together skip the three characters read.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

struct Target {
    std::vector<std::string> segments;
    std::map<std::string, std::string> query;
};

// Turns "/pv/3?gpu=on" into the segments "pv" and "3" and the query gpu = "on". Empty segments are
// dropped, so doubled or trailing slashes make no difference.
Target split_target(std::string_view target)
{
    Target out;
    auto mark = target.find('?');
    std::string_view path = target.substr(0, mark);
    std::string_view query = mark == std::string_view::npos ? std::string_view {} : target.substr(mark + 1);
    std::size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        auto end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        // Decoding comes after the split, so an encoded slash stays inside its segment and cannot
        // add another one.
        out.segments.push_back(percent_decode(path.substr(at, end - at)));
        at = end;
    }
    while (!query.empty()) {
        auto end = query.find('&');
        std::string_view pair = query.substr(0, end);
        auto equals = pair.find('=');
        std::string key = percent_decode(pair.substr(0, equals));
        std::string plus_free(equals == std::string_view::npos ? std::string_view {} : pair.substr(equals + 1));
        // Blanks are restored before the percent decoding; the other way round, a "%2B" meant as a
        // plus would become a blank too.
        std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
        // emplace keeps the first value of a repeated key. A key without "=" gets an empty value.
        out.query.emplace(std::move(key), percent_decode(plus_free));
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
    }
    return out;
}

// An answer without a body that follows the request's HTTP version and its wish to keep the
// connection.
Response reply(const Request& request, http::status status)
{
    Response response { status, request.version() };
    response.keep_alive(request.keep_alive());
    return response;
}

// Lets a page of another origin read the answer; browsers demand this header for fonts loaded
// across origins.
Response open_to_all(Response response)
{
    response.set(http::field::access_control_allow_origin, "*");
    return response;
}

Response with_body(const Request& request, std::string body, std::string_view type, std::string_view cache)
{
    Response response = reply(request, http::status::ok);
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, cache);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// Only an address of this machine and this port: a page elsewhere cannot reach the server by a name it controls.
bool host_allowed(const Request& request)
{
    auto host = request[http::field::host];
    std::string port = std::to_string(preview_port());
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// True when the file exists and lies below the folder once links and ".." are resolved. A path
// that cannot be resolved counts as outside.
bool inside(const fs::path& file, const fs::path& folder)
{
    std::error_code error;
    fs::path real_file = fs::canonical(file, error);
    if (error)
        return false;
    fs::path real_folder = fs::canonical(folder, error);
    if (error)
        return false;
    // Compares whole path components, so /a/games2/x is not inside /a/games although the text
    // begins alike. The second condition refuses the folder itself.
    auto [end, rest] = std::mismatch(real_folder.begin(), real_folder.end(), real_file.begin(), real_file.end());
    return end == real_folder.end() && rest != real_file.end();
}

// The whole file, only when it lies (after links) inside the folder.
std::optional<std::string> read_confined(const fs::path& file, const fs::path& folder)
{
    if (!inside(file, folder))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that broke off midway gives nothing rather than a truncated file.
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// The embedded fonts are unpacked once, at the first call, and kept until the program ends, so the
// returned pointer stays valid. A subset that did not load is not tried again and gives null.
const std::string* font_bytes(std::string_view subset)
{
    static const std::map<std::string, std::string> fonts = [] {
        std::map<std::string, std::string> loaded;
        auto front_end = embedded_front_end();
        for (const char* name : { "vietnamese", "latin" }) {
            auto* entry = find_asset(front_end, fmt::format("/fonts/be-vietnam-pro-{}-700-normal.woff2", name));
            if (!entry)
                continue;
            if (auto plain = decompress_asset(*entry))
                loaded.emplace(name, std::move(*plain));
        }
        return loaded;
    }();
    auto found = fonts.find(std::string(subset));
    return found == fonts.end() ? nullptr : &found->second;
}

// The requested name only selects one of two subsets by a substring and never becomes a path. Any
// name containing neither word gets 404.
Response serve_font(const Request& request, const std::string& name)
{
    const char* subset = name.find("vietnamese") != std::string::npos ? "vietnamese"
                         : name.find("latin") != std::string::npos  ? "latin"
                                                                    : nullptr;
    const std::string* bytes = subset ? font_bytes(subset) : nullptr;
    if (!bytes)
        return reply(request, http::status::not_found);
    return open_to_all(with_body(request, *bytes, "font/woff2", "max-age=604800"));
}

// The name check comes first because the name becomes a folder name in the path: without dots and
// slashes it cannot climb out.
asio::awaitable<Response> serve_thumb(const Request& request, std::string name)
{
    if (!is_safe_name(name))
        co_return reply(request, http::status::not_found);
    // Holds its own copy of the name, since it runs on the blocking pool. A candidate that is
    // missing or cannot be read falls through to the next, then to the next folder.
    auto read = [name]() -> std::optional<std::pair<std::string, const char*>> {
        for (const auto& folder : game_folders())
            for (const auto& candidate : thumb_candidates)
                if (auto bytes = read_confined(folder / name / candidate.file, folder))
                    return std::pair { std::move(*bytes), candidate.type };
        return std::nullopt;
    };
    auto found = co_await run_blocking(std::move(read));
    if (!found)
        co_return reply(request, http::status::not_found);
    co_return with_body(request, std::move(found->first), found->second, "no-cache");
}

// The name rules also settle the content type, so a refused name never reaches the disk. The type
// is a view of a literal and outlives the name.
asio::awaitable<Response> serve_tts_cache(const Request& request, std::string name)
{
    auto type = speech_file_type(name);
    if (!type)
        co_return reply(request, http::status::not_found);
    auto read = [name] {
        fs::path folder = tts_cache_dir();
        return read_confined(folder / name, folder);
    };
    auto bytes = co_await run_blocking(std::move(read));
    if (!bytes)
        co_return reply(request, http::status::not_found);
    co_return open_to_all(with_body(request, std::move(*bytes), *type, "max-age=86400"));
}

// The report routes require the preview token as the query value "k"; without it they answer 404,
// like an unknown path.
bool token_matches(const Target& target)
{
    auto found = target.query.find("k");
    return found != target.query.end() && found->second == preview_token();
}

// Passes the overlay's report of a finished speech on to whoever waits for that id. A missing or
// malformed id becomes 0, and the answer is 204 even then.
Response serve_overlay_ended(const Request& request, const Target& target)
{
    if (!token_matches(target))
        return reply(request, http::status::not_found);
    auto id = target.query.count("id") ? parse_unsigned(target.query.at("id"), UINT64_MAX) : std::nullopt;
    Json report = Json::parse(request.body(), nullptr, false);
    // A body that is not JSON is replaced by an empty object, so the end is still delivered.
    if (report.is_discarded())
        report = Json::object();
    deliver_speech_end(id.value_or(0), std::move(report));
    return open_to_all(reply(request, http::status::no_content));
}

// A request without "m" still appends a line, with only the prefix.
Response serve_overlay_log(const Request& request, const Target& target)
{
    if (!token_matches(target))
        return reply(request, http::status::not_found);
    auto found = target.query.find("m");
    append_app_log("[Lớp phủ] " + overlay_log_text(found == target.query.end() ? std::string_view {} : found->second));
    return open_to_all(reply(request, http::status::no_content));
}

// Which route a path names, by its segments; "ov" has two.
std::optional<http::verb> route_method(const Target& target)
{
    const auto& s = target.segments;
    // Exactly two segments are required; answer and the stream index both without checking again.
    if (s.size() != 2)
        return std::nullopt;
    if (s[0] == "ov")
        return s[1] == "ended" ? std::optional(http::verb::post)
               : s[1] == "log" ? std::optional(http::verb::get)
                               : std::nullopt;
    if (s[0] == "pv" || s[0] == "fonts" || s[0] == "thumb" || s[0] == "tts-cache")
        return http::verb::get;
    return std::nullopt;
}

// The motion-JPEG answer: the head at once, then one part per frame until the session or the client ends.
asio::awaitable<void> serve_preview_stream(beast::tcp_stream& socket, const Request& request, const Target& target)
{
    auto line = parse_unsigned(target.segments[1], UINT32_MAX);
    // parse_unsigned takes a leading plus, but a line in the path may not have one: "/pv/3" is
    // accepted, "/pv/+3" gets 400. The front is read only after parsing succeeded.
    if (!line || target.segments[1].front() == '+') {
        Response bad = reply(request, http::status::bad_request);
        // The session ends after this function whatever happens, so the refusals must announce the
        // close too.
        bad.keep_alive(false);
        co_await http::async_write(socket, bad, tuple_awaitable);
        co_return;
    }
    auto find = [line = static_cast<std::uint32_t>(*line)] { return game_window_capture_target(line); };
    auto window = co_await run_blocking(std::move(find));
    if (!window) {
        Response missing = reply(request, http::status::not_found);
        missing.keep_alive(false);
        co_await http::async_write(socket, missing, tuple_awaitable);
        co_return;
    }
    // Only "on" and "off" force a mode; a missing or different value leaves the choice automatic.
    auto gpu = target.query.find("gpu");
    CaptureMode mode = CaptureMode::automatic;
    if (gpu != target.query.end() && gpu->second == "on")
        mode = CaptureMode::halving;
    else if (gpu != target.query.end() && gpu->second == "off")
        mode = CaptureMode::box_filter;
    FrameSubscription frames = start_capture_session(*window, mode, std::nullopt);
    // The picture goes on for as long as the client watches.
    socket.expires_never();
    // Written by hand because the answer has no length: the closing of the connection ends it.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
                       "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    auto [head_error, head_written] = co_await asio::async_write(socket, asio::buffer(head), tuple_awaitable);
    if (head_error)
        co_return;
    // Reports a failed write as false. The lambda is a named local because its coroutine reads the
    // captured socket through it, so it must outlive every write.
    auto write = [&socket](MjpegPieces pieces) -> asio::awaitable<bool> {
        auto [error, written] = co_await asio::async_write(socket, pieces, tuple_awaitable);
        co_return !error;
    };
    // However it ended, the connection closes (the head said so): nothing is left to do with the outcome.
    co_await stream_mjpeg(socket.socket(), frames, write);
}

// Relies on route_method having accepted the target: "ov" here can only be "ended" or "log", and
// what remains at the end is "tts-cache". The session handles "pv" before calling this.
asio::awaitable<Response> answer(const Request& request, const Target& target)
{
    const auto& s = target.segments;
    if (s[0] == "ov" && s[1] == "ended")
        co_return serve_overlay_ended(request, target);
    if (s[0] == "ov")
        co_return serve_overlay_log(request, target);
    if (s[0] == "fonts")
        co_return serve_font(request, s[1]);
    if (s[0] == "thumb")
        co_return co_await serve_thumb(request, s[1]);
    co_return co_await serve_tts_cache(request, s[1]);
}

// Closing at once after refusing a body the client is still sending would hand it a
// reset instead of the answer: stop sending, take what it still sends for a moment
// (bounded in time and bytes), then close.
asio::awaitable<void> close_after_refusal(beast::tcp_stream& stream)
{
    auto& socket = stream.socket();
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Reads and discards up to 16 MiB, eight times the body limit. It uses the bare socket, which
    // the stream's deadline does not cover, hence the separate timer.
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 16384> scrap;
        for (std::size_t taken = 0; taken < 8 * report_body_limit;) {
            auto [error, read] = co_await socket.async_read_some(asio::buffer(scrap), tuple_awaitable);
            if (error)
                co_return;
            taken += read;
        }
    };
    asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
    auto drained = drain();
    // The connection closes next whether the client stopped sending or the time ran out.
    (void)co_await (std::move(drained) || deadline.async_wait(tuple_awaitable));
}

// One connection, on a strand of its own (see accept_capped); `place` is its share of the connection cap.
asio::awaitable<void> session(tcp::socket accepted, [[maybe_unused]] std::shared_ptr<void> place)
{
    beast::tcp_stream socket(std::move(accepted));
    // Lives outside the loop because a read can take in the start of the next request, which the
    // next round must find here.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser serves one message only, so each request gets a new one with its limits set
        // before the read.
        http::request_parser<http::string_body> parser;
        parser.body_limit(report_body_limit);
        parser.header_limit(16 * 1024);
        // Covers the wait for the next request as well as its head and body, so an idle kept
        // connection ends here too.
        socket.expires_after(environment::preview_head_limit());
        auto [error, read] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
        if (error == http::error::body_limit) {
            // The request was never completed, so this answer sets its own version (11 is
            // HTTP/1.1) instead of copying one.
            Response too_long { http::status::payload_too_large, 11 };
            too_long.body() = "Failed to buffer the request body: length limit exceeded";
            too_long.prepare_payload();
            too_long.keep_alive(false);
            socket.expires_after(environment::preview_head_limit());
            auto [write_error, written] = co_await http::async_write(socket, too_long, tuple_awaitable);
            if (!write_error)
                co_await close_after_refusal(socket);
            co_return;
        }
        if (error)
            co_return;
        Request request = parser.release();
        Target target = split_target(request.target());
        // A foreign Host is treated like an unknown path and gets 404; a known path with the wrong
        // method gets 405.
        std::optional<http::verb> method = host_allowed(request) ? route_method(target) : std::nullopt;
        Response response;
        if (!method) {
            response = reply(request, http::status::not_found);
        } else if (request.method() != *method) {
            response = reply(request, http::status::method_not_allowed);
        } else if (target.segments[0] == "pv") {
            socket.expires_after(environment::preview_head_limit());
            co_await serve_preview_stream(socket, request, target);
            co_return;
        } else {
            // Lifts the deadline set for the read while the answer is made; the write below gets a
            // fresh one.
            socket.expires_never();
            response = co_await answer(request, target);
        }
        // Gives bodiless answers such as 404 a length as well, so a client on a kept connection
        // knows where they end.
        response.prepare_payload();
        socket.expires_after(environment::preview_head_limit());
        auto [write_error, written] = co_await http::async_write(socket, response, tuple_awaitable);
        if (write_error || !response.keep_alive())
            co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor)
{
    // The place moves into the session's frame and is held there until the connection is done.
    auto serve = [](tcp::socket socket, asio::ip::address, std::shared_ptr<void> place) {
        return session(std::move(socket), std::move(place));
    };
    co_await accept_capped(acceptor, take_preview_place, serve, "preview_session");
}

}

// Accepts ASCII letters, digits, "-" and "_" only. Dots and slashes are refused, so a passing name
// is a single path component and never "..".
bool is_safe_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::string_view> speech_file_type(std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return std::nullopt;
    // The length check must precede the substr below, where size() - 4 would wrap around for a
    // shorter name. Single dots are fine: "a.b.ogg" is audio/ogg. Endings are case-sensitive, so
    // "a.MP3" is refused.
    if (name.find("..") != std::string_view::npos || name.size() < 4)
        return std::nullopt;
    std::string_view ending = name.substr(name.size() - 4);
    if (ending == ".mp3")
        return "audio/mpeg";
    if (ending == ".ogg")
        return "audio/ogg";
    if (ending == ".wav")
        return "audio/wav";
    return std::nullopt;
}

// Counts and cuts by code points rather than bytes, so the limit never splits a character.
std::string overlay_log_text(std::string_view message)
{
    std::u32string points = to_code_points(message);
    if (points.size() > 200)
        points.resize(200);
    // Line breaks are among the replaced characters, which keeps one message on one log line.
    for (auto& c : points)
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            c = U' ';
    return from_code_points(points);
}

// Refuses blanks, signs other than one leading plus, more than 20 digits (the length of the
// largest 64-bit number) and values above the limit. The limit must be at least 9, or the
// subtraction below wraps.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t largest)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so nothing overflows. With the limit 4294967295 and value
        // 429496729, digit 5 passes (429496729 is not above 429496729) but digit 6 fails (the
        // bound drops to 429496728).
        if (value > (largest - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Blocking: walks both folders on disk. A folder that cannot be opened is skipped. The addresses
// carry the port recorded at the time of the call.
Json game_thumbs()
{
    Json list = Json::object();
    std::uint16_t port = preview_port();
    for (const auto& folder : game_folders()) {
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error)
            continue;
        for (const auto& entry : entries) {
            std::string name = entry.path().filename().string();
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // A name is in the list only once a thumbnail was found, so a game without a picture
            // in games/ can still get one from the catalog.
            if (!is_safe_name(name) || lower.starts_with("quill-") || list.contains(name))
                continue;
            for (const auto& candidate : thumb_candidates) {
                fs::path file = entry.path() / candidate.file;
                std::error_code file_error;
                // The same confinement as in serving, so a picture linked from outside the folder
                // is not listed.
                if (!fs::is_regular_file(file, file_error) || !inside(file, folder))
                    continue;
                auto written = fs::last_write_time(file, file_error);
                long long stamp = 0;
                if (!file_error) {
                    // The file clock may have another epoch, so the time is converted before it is
                    // counted in seconds since 1970.
                    auto system = std::chrono::file_clock::to_sys(written);
                    stamp = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
                }
                // The stamp changes the address when the picture changes, so a page loads the new
                // one. Without a readable time the address goes out plain.
                list[name] = stamp >= 1 ? fmt::format("http://127.0.0.1:{}/thumb/{}?v={}", port, name, stamp)
                                        : fmt::format("http://127.0.0.1:{}/thumb/{}", port, name);
                break;
            }
        }
    }
    return list;
}

asio::awaitable<void> run_preview_server()
{
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    error = open_closed_on_exec(acceptor, where.protocol());
    if (!error)
        acceptor.bind(where, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        co_return;
    auto local = acceptor.local_endpoint(error);
    // Recorded before the accept loop starts, so the first request already passes the Host check.
    set_preview_port(error ? 0 : local.port());
    // Runs as its own task so that this function can return while connections are served.
    spawn_task(accept_loop(std::move(acceptor)), "run_preview_server");
}
