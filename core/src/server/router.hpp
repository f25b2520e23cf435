#pragma once
// The path router of a line's server. Paths are matched whole and as sent
// (escapes not decoded), so that the access guard, which also looks at the path as
// sent, and the router always agree on which route a request reaches.
#include "server/http_types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Below this many bytes every route reads a request body; above it answers 413.
inline constexpr std::uint64_t default_body_limit = 2 * 1024 * 1024;

struct Route {
    std::vector<std::string> segments; // the pattern split at "/": literals, "{name}", "{*name}"
    std::vector<http::verb> methods;   // empty: every method
    std::uint64_t body_limit = default_body_limit;
    RouteHandler handler;
    // The answer to a body over the limit; unset gives a bare 413.
    std::function<HttpAnswer()> too_large;
    bool nested = false; // a service under a prefix: the prefix itself and every path below it
};

// What the router makes of one request: a route with its captures, or the 405 answer.
struct RouteChoice {
    const Route* route = nullptr; // nothing with `refusal` set
    RouteMatch match;
    std::optional<HttpAnswer> refusal;
};

class Router {
public:
    // `pattern` is "/exact", may hold "{id}" segments and end in "{*rest}".
    void add(std::string_view pattern, std::vector<http::verb> methods, RouteHandler handler,
        std::uint64_t body_limit = default_body_limit, std::function<HttpAnswer()> too_large = {});
    // Everything at `prefix` and below it goes to `handler`, which gets the rest of the path.
    void nest(std::string_view prefix, RouteHandler handler);
    // Paths that match no route, whatever the method.
    void fallback(RouteHandler handler);

    RouteChoice choose(http::verb method, std::string_view path) const;

private:
    std::vector<Route> routes_;
    Route fallback_;
};

// The "allow" text of a route's methods; GET brings HEAD along.
std::string allow_text(const std::vector<http::verb>& methods);
