#pragma once
// The embedded front-end: every file stored as one brotli stream under its key
// ("/index.html", "/fonts/…"), the hashes of the script files for the policy,
// and the inline-script hashes of each page.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct AssetEntry {
    std::string_view key;
    const unsigned char* data;
    std::size_t stored_size;
    std::size_t plain_size;
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct EmbeddedFrontEnd {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;
};

// Made by the build from app/web and node_modules.
EmbeddedFrontEnd embedded_front_end();

const AssetEntry* find_asset(const EmbeddedFrontEnd& front_end, std::string_view key);
// The entry that answers a request path: the key, then key + ".html", key +
// "/index.html", and last "/index.html".
const AssetEntry* resolve_asset(const EmbeddedFrontEnd& front_end, std::string_view path);
std::optional<std::string> decompress_asset(const AssetEntry& entry);
std::string_view asset_content_type(std::string_view key);
bool is_html_key(std::string_view key);
