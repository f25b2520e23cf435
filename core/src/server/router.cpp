/*
 * Turns a request's method and path into the route that answers it, or into a 405. Patterns and
 * paths are split at "/" the same way and compared piece by piece; only captured text is decoded.
 * The path alone picks the route, and the method is checked afterwards. The chosen route is handed
 * out as a pointer into the router's own storage, so routes must all be registered before the
 * first choice, and the router must outlive its use.
 */
#include "server/router.hpp"

#include <algorithm>

namespace {

// A trailing slash leaves an empty last piece, so "/a/" gives "", "a", "" and does not match the
// pattern "/a".
std::vector<std::string> route_segments(std::string_view path)
{
    // "/a/b" -> "", "a", "b": the leading empty piece keeps "//a" apart from "/a".
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        pieces.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return pieces;
        start = slash + 1;
    }
}

// "{}" is too short to be a capture and is compared as literal text.
bool is_capture(std::string_view segment) { return segment.size() > 2 && segment.front() == '{' && segment.back() == '}'; }
bool is_rest_capture(std::string_view segment) { return is_capture(segment) && segment[1] == '*'; }

std::string capture_name(std::string_view segment)
{
    segment.remove_prefix(is_rest_capture(segment) ? 2 : 1);
    segment.remove_suffix(1);
    return std::string(segment);
}

std::optional<RouteMatch> match_pattern(const Route& route, std::string_view path)
{
    RouteMatch match;
    if (route.nested) {
        // The prefix has no captures; it matches alone or followed by "/...".
        std::string prefix;
        // Starts at 1 to skip the empty piece before the first slash; otherwise "/api" would be
        // rebuilt as "//api".
        for (std::size_t i = 1; i < route.segments.size(); ++i)
            prefix += "/" + route.segments[i];
        if (path == prefix) {
            match.below = "";
            return match;
        }
        // The slash check keeps "/apix" out of a service at "/api"; for "/api/x" the handler gets
        // "/x", slash included.
        if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
            match.below = std::string(path.substr(prefix.size()));
            return match;
        }
        return std::nullopt;
    }
    auto pieces = route_segments(path);
    auto const& segments = route.segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto const& segment = segments[i];
        // Takes all remaining pieces, so whatever follows it in a pattern is ignored. With
        // "/files/{*p}", "/files/a/b" captures "a/b", while "/files" and "/files/" do not match.
        if (is_rest_capture(segment)) {
            std::string rest;
            for (std::size_t j = i; j < pieces.size(); ++j)
                rest += (j == i ? "" : "/") + pieces[j];
            if (rest.empty())
                return std::nullopt;
            match.captures[capture_name(segment)] = percent_decode(rest);
            return match;
        }
        if (i >= pieces.size())
            return std::nullopt;
        if (is_capture(segment)) {
            if (pieces[i].empty())
                return std::nullopt;
            // Decoded only after the split, so an escaped slash ("%2F") stays within its one
            // piece.
            match.captures[capture_name(segment)] = percent_decode(pieces[i]);
        } else if (segment != pieces[i]) {
            return std::nullopt;
        }
    }
    // The loop has already turned away shorter paths; this rejects those with pieces left over.
    if (pieces.size() != segments.size())
        return std::nullopt;
    return match;
}

bool allows(const std::vector<http::verb>& methods, http::verb method)
{
    if (methods.empty())
        return true;
    auto has = [&](http::verb wanted) { return std::find(methods.begin(), methods.end(), wanted) != methods.end(); };
    return has(method) || (method == http::verb::head && has(http::verb::get));
}

} // namespace

std::string allow_text(const std::vector<http::verb>& methods)
{
    // Works on a copy, and adds HEAD because allows() accepts it wherever GET is listed: GET and
    // POST give "GET,POST,HEAD".
    std::vector<http::verb> listed = methods;
    if (std::find(listed.begin(), listed.end(), http::verb::get) != listed.end()
        && std::find(listed.begin(), listed.end(), http::verb::head) == listed.end())
        listed.push_back(http::verb::head);
    std::string text;
    for (auto method : listed) {
        if (!text.empty())
            text += ",";
        text += std::string(http::to_string(method));
    }
    return text;
}

void Router::add(std::string_view pattern, std::vector<http::verb> methods, RouteHandler handler, std::uint64_t body_limit,
    std::function<HttpAnswer()> too_large)
{
    Route route;
    route.segments = route_segments(pattern);
    route.methods = std::move(methods);
    route.body_limit = body_limit;
    route.too_large = std::move(too_large);
    route.handler = std::move(handler);
    routes_.push_back(std::move(route));
}

// The methods stay empty, which allows() takes as every method, and the body limit keeps its
// default.
void Router::nest(std::string_view prefix, RouteHandler handler)
{
    Route route;
    route.segments = route_segments(prefix);
    route.handler = std::move(handler);
    route.nested = true;
    routes_.push_back(std::move(route));
}

void Router::fallback(RouteHandler handler)
{
    fallback_.handler = std::move(handler);
}

RouteChoice Router::choose(http::verb method, std::string_view path) const
{
    RouteChoice choice;
    // Literal routes first, so that a capture never shadows an exact path.
    const Route* found = nullptr;
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (auto const& route : routes_) {
            // A nested prefix without captures counts as literal, so it wins over a capture route
            // that would match below it. Within a pass, the first route registered wins.
            bool literal = std::none_of(route.segments.begin(), route.segments.end(), [](auto const& s) { return is_capture(s); });
            if (literal != (pass == 0))
                continue;
            if (auto match = match_pattern(route, path)) {
                found = &route;
                choice.match = std::move(*match);
                break;
            }
        }
    }
    if (!found) {
        choice.route = &fallback_;
        return choice;
    }
    // No later route is tried after a refused method, so the methods of one path belong in a
    // single add().
    if (!allows(found->methods, method)) {
        auto refusal = refusal_answer(http::status::method_not_allowed);
        refusal.headers.set(http::field::allow, allow_text(found->methods));
        choice.refusal = std::move(refusal);
        return choice;
    }
    choice.route = found;
    return choice;
}
