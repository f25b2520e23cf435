#pragma once
// Finds the YouTube videos and playlists in a pasted text. No file or network access.
#include "base/json.hpp"
#include "music/music_settings.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct YouTubeLink {
    enum class Kind { video, list };
    Kind kind = Kind::video;
    std::string id; // case kept
    bool operator==(const YouTubeLink&) const = default;
};

struct ParsedLinks {
    std::vector<YouTubeLink> links; // in order of first appearance, no repeats
    std::uint64_t bad = 0;          // pieces that were not usable links
};

struct YouTubeHosts {
    std::string main;  // watch, shorts, embed and live pages
    std::string short_links;
};

// The hosts that the music settings name.
YouTubeHosts youtube_hosts(const MusicSettings& settings);

ParsedLinks music_parse_links(std::string_view text, const YouTubeHosts& hosts);

// {"items": [{"kind", "id"}…], "bad"} as scripts receive it.
Json parsed_links_json(const ParsedLinks& parsed);

// Letters, digits, "-" and "_" only.
bool is_youtube_id_text(std::string_view text);
// Exactly 11 id characters.
bool is_video_id(std::string_view text);
