#pragma once
// The request and answer records that the line's router, its layers and its
// handlers pass around, and the answer builders most routes use.
#include "base/task.hpp"
#include "base/web_url.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace beast = boost::beast;
namespace http = beast::http;

struct HttpRequest {
    http::request<http::empty_body> head; // method, target, version, headers
    std::string body;                     // read whole, up to the route's limit
    std::string path;                     // the target up to "?", escapes not decoded
    std::string query;                    // after "?", escapes not decoded
    asio::ip::tcp::endpoint peer;
};

// A file and the part of it to send: a small file's bytes already in memory go out
// with the header in one write; an open file goes out with sendfile(2).
struct FileSlice {
    std::shared_ptr<int> descriptor;          // closed when the last holder lets go
    std::shared_ptr<const std::string> bytes; // the whole file, read before; then no descriptor
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Takes over the connection after the router has decided (the WebSocket upgrade):
// the socket, any bytes already read past the request head, and headers the layers
// want on the switching answer.
using ConnectionTakeover
    = std::function<asio::awaitable<void>(asio::ip::tcp::socket socket, std::string early_bytes, http::fields extra_headers)>;

struct HttpAnswer {
    http::status status = http::status::ok;
    http::fields headers;
    std::string body;
    std::optional<FileSlice> file; // when set, it is the body
    ConnectionTakeover takeover;   // when set, nothing is written: it owns the connection

    std::uint64_t body_size() const { return file ? file->length : body.size(); }
};

// Captures of a matched route: `{id}` and `{*rest}` by name, percent-decoded;
// for a nested service, `below` is the path under its prefix as sent.
struct RouteMatch {
    std::map<std::string, std::string, std::less<>> captures;
    std::string below;
};

using RouteHandler = std::function<asio::awaitable<HttpAnswer>(HttpRequest& request, const RouteMatch& match)>;

inline constexpr std::string_view no_store = "no-store, must-revalidate";

HttpAnswer empty_answer(http::status status);
HttpAnswer text_answer(http::status status, std::string text);
HttpAnswer json_answer(http::status status, std::string json_text);
// The server's own refusal of a request that no handler answers (one it cannot read, a
// head or a body over its limit, a method the route does not take, a handler that
// failed): the status with a short plain text saying why, for whoever looks at it.
HttpAnswer refusal_answer(http::status status);
HttpAnswer page_answer(std::string_view page);
HttpAnswer script_answer(std::string_view script);

// The name/value pairs of a query; a name given twice keeps its last value.
std::map<std::string, std::string, std::less<>> parse_form_query(std::string_view query);


// The value of the first header of that name (a text or an http::field); nothing when there is none.
template<class Name>
std::optional<std::string_view> first_header(const http::fields& headers, Name name)
{
    auto found = headers.find(name);
    if (found == headers.end())
        return std::nullopt;
    return std::string_view(found->value());
}
