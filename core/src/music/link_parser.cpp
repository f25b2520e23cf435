/*
 * Turns pasted text into a list of distinct video and playlist ids. The text is split at commas
 * and white space, each piece is read as a web address on one of the configured hosts, and the
 * path or query yields an id that must pass the length and alphabet checks. Pieces that fail at
 * any step are only counted, so one bad link does not spoil the rest.
 */
#include "music/link_parser.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/web_url.hpp"
#include "music/file_names.hpp"
#include "music/music_settings.hpp"

#include <optional>
#include <unordered_set>

namespace {

// Works on decoded code points, so a no-break space (U+00A0) in pasted text separates links just
// as a blank does.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_pieces(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code = 0;
        auto length = decode_utf8_at(text, i, code);
        // A byte that does not decode stays inside the current piece, because start is not moved.
        if (length == 0) {
            ++i;
            continue;
        }
        if (code == ',' || is_white_space(code)) {
            // Neighbouring separators give no empty piece: in "a, b" the comma ends "a" and sets
            // start to 2, so the blank at 2 adds nothing.
            if (i > start)
                pieces.push_back(text.substr(start, i - start));
            start = i + length;
        }
        i += length;
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

void strip_prefix(std::string& host, std::string_view prefix)
{
    if (host.starts_with(prefix))
        host.erase(0, prefix.size());
}

std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The index runs one past the end to emit the last part. "/shorts/ID" gives "", "shorts" and
    // "ID", which is why the id is looked for at index 2.
    for (std::size_t i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

std::optional<YouTubeLink> read_piece(std::string_view piece, const YouTubeHosts& hosts)
{
    // The lowered copy serves only the scheme test; the address is built from the original piece
    // because ids are case-sensitive.
    auto lowered = to_lower_unicode(piece);
    std::string address = lowered.starts_with("http://") || lowered.starts_with("https://") ? std::string(piece)
                                                                                                : "https://" + std::string(piece);
    auto url = parse_web_url(address);
    if (!url || url->host.empty())
        return std::nullopt;
    std::string host = url->host;
    strip_prefix(host, "www.");
    strip_prefix(host, "m.");
    strip_prefix(host, "music.");

    std::string video;
    std::string list;
    if (host == hosts.main) {
        if (url->path == "/watch") {
            video = last_form_value(url->query, "v").value_or("");
        } else {
            auto parts = split_path(url->path);
            if (parts.size() >= 3 && (parts[1] == "shorts" || parts[1] == "embed" || parts[1] == "live")) {
                // The part is cut to 11 characters before the check, so trailing text is dropped.
                // A candidate that fails leaves video empty, and a list in the query can still
                // count.
                auto candidate = first_characters(parts[2], 11);
                if (is_video_id(candidate))
                    video = candidate;
            }
        }
        list = last_form_value(url->query, "list").value_or("");
    } else if (host == hosts.short_links) {
        std::string_view path = url->path;
        while (!path.empty() && path.front() == '/')
            path.remove_prefix(1);
        video = first_characters(path, 11);
    } else {
        return std::nullopt;
    }

    // A playlist counts only when no video was named: an address with both "v" and "list" gives
    // the video, and with a malformed "v" it gives nothing.
    if (list.size() >= 10 && list.size() <= 64 && is_youtube_id_text(list) && video.empty())
        return YouTubeLink { YouTubeLink::Kind::list, list };
    if (is_video_id(video))
        return YouTubeLink { YouTubeLink::Kind::video, video };
    return std::nullopt;
}

} // namespace

bool is_youtube_id_text(std::string_view text)
{
    // Empty text passes, so callers must check the length themselves.
    for (char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

bool is_video_id(std::string_view text)
{
    // The size is in bytes, which equals characters here because the allowed ones are all ASCII.
    return text.size() == 11 && is_youtube_id_text(text);
}

ParsedLinks music_parse_links(std::string_view text, const YouTubeHosts& hosts)
{
    ParsedLinks parsed;
    std::unordered_set<std::string> videos;
    std::unordered_set<std::string> lists;
    for (auto piece : split_pieces(text)) {
        auto link = read_piece(piece, hosts);
        if (!link) {
            ++parsed.bad;
            continue;
        }
        // Videos and playlists are tracked apart. A repeated link is neither added again nor
        // counted as bad.
        auto& seen = link->kind == YouTubeLink::Kind::video ? videos : lists;
        // The set stores its own copy of the id, so the link can be moved into the result
        // afterwards.
        if (seen.insert(link->id).second)
            parsed.links.push_back(std::move(*link));
    }
    return parsed;
}

YouTubeHosts youtube_hosts(const MusicSettings& settings)
{
    // Filled by position: the main host first, then the short-link host.
    return { settings.youtube_host, settings.youtube_short_host };
}

Json parsed_links_json(const ParsedLinks& parsed)
{
    Json items = Json::array();
    for (auto const& link : parsed.links)
        items.push_back(Json { { "kind", link.kind == YouTubeLink::Kind::video ? "video" : "list" }, { "id", link.id } });
    return Json { { "items", std::move(items) }, { "bad", parsed.bad } };
}
