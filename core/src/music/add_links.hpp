#pragma once
// Pasted YouTube links become items of a store: videos at once, playlists through
// one listing run of yt-dlp each. The songs themselves come later from the worker.
#include "base/json.hpp"
#include "music/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AddLinksResult {
    std::uint64_t added = 0;
    std::uint64_t dup = 0;
    std::vector<std::string> errors;
    Json to_json() const;
};

boost::asio::awaitable<std::expected<AddLinksResult, std::string>> music_add_links(std::shared_ptr<MusicStore> store,
    std::string text);

struct ListedVideo {
    std::string id;
    YtMeta meta;
};
// One element of a listing's "entries"; nothing without an 11-character id.
std::optional<ListedVideo> read_ytdlp_metadata(const Json& entry);

// The videos of a listing's JSON output, or its failure text.
std::expected<std::vector<ListedVideo>, std::string> read_listing(std::string_view output);
