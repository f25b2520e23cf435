#pragma once
// Finding yt-dlp for a store, and fetching it into the tool folder on first use.
#include "music/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// The tool folder's yt-dlp when it is an executable regular file, else the system's.
std::optional<std::filesystem::path> find_ytdlp(const MusicStore& store);

// The program to run once yt-dlp is at hand, fetching it first when it is missing;
// else the failure text for the user. Calls of the whole process run one at a time.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_ytdlp(std::shared_ptr<MusicStore> store);

// The digest listed for `file_name` in a SHA2-256SUMS text, lower case.
std::optional<std::string> digest_for(std::string_view sums, std::string_view file_name);
