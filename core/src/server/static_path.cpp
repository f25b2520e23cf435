/*
 * Turns the part of a request path below a mount point into a relative path, or into nothing when
 * one of its parts is refused.
 */
#include "server/static_path.hpp"

#include "base/text.hpp"
#include "base/web_url.hpp"

#include <cctype>
#include <string>

namespace fs = std::filesystem;

namespace {

bool is_drive_prefix(std::string_view part)
{
    return part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':';
}

} // namespace

std::optional<fs::path> safe_relative_path(std::string_view below)
{
    // Decoding comes before the split, so an encoded separator counts like a plain one:
    // "a%2F..%2Fb" yields the part ".." and is refused.
    auto decoded = percent_decode(below);
    if (!is_valid_utf8(decoded) || contains_nul(decoded))
        return std::nullopt;
    fs::path relative;
    std::size_t start = 0;
    while (start <= decoded.size()) {
        auto end = decoded.find_first_of("/\\", start);
        auto part = std::string_view(decoded).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..")
            return std::nullopt;
        if (is_drive_prefix(part))
            return std::nullopt;
        // Empty and "." parts add nothing: "/a//./b" gives a/b, and "/" gives an empty path, which
        // is still a value.
        if (!part.empty() && part != ".")
            relative /= std::string(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return relative;
}
