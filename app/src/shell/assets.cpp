/*
 * Looks up files of the embedded front-end and unpacks them. A request path goes through
 * resolve_asset to an entry, whose key can then give the content type and whose data
 * decompress_asset expands into a new string. Entries are pointed to, not copied, so a returned
 * pointer lives only as long as the array behind front_end.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

const AssetEntry* find_asset(const EmbeddedFrontEnd& front_end, std::string_view key)
{
    for (const auto& entry : front_end.entries)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

const AssetEntry* resolve_asset(const EmbeddedFrontEnd& front_end, std::string_view path)
{
    std::string key(path);
    if (key.empty() || key.front() != '/')
        key.insert(key.begin(), '/');
    // For "docs" the keys tried are "/docs", "/docs.html" and "/docs/index.html"; for "docs/" the
    // last is "/docs/index.html" too, without a double slash.
    for (auto candidate : { key, key + ".html", (key.ends_with('/') ? key + "index.html" : key + "/index.html") })
        if (auto* entry = find_asset(front_end, candidate))
            return entry;
    // An unknown path thus gets the start page; null comes back only when that is not embedded
    // either.
    return find_asset(front_end, "/index.html");
}

std::optional<std::string> decompress_asset(const AssetEntry& entry)
{
    std::string plain(entry.plain_size, '\0');
    std::size_t size = plain.size();
    // size goes in as the room in plain and comes back as the bytes written, hence the comparison
    // below: a stream shorter than plain_size is refused too.
    auto result = BrotliDecoderDecompress(entry.stored_size, entry.data, &size,
                                          reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.plain_size)
        return std::nullopt;
    return plain;
}

bool is_html_key(std::string_view key)
{
    return key.ends_with(".html");
}

std::string_view asset_content_type(std::string_view key)
{
    struct Kind {
        std::string_view suffix;
        std::string_view type;
    };
    static constexpr Kind kinds[] = {
        { ".html", "text/html" },      { ".js", "text/javascript" }, { ".css", "text/css" },
        { ".woff2", "font/woff2" },    { ".png", "image/png" },      { ".jpg", "image/jpeg" },
        { ".svg", "image/svg+xml" },   { ".json", "application/json" },
    };
    for (const auto& kind : kinds)
        if (key.ends_with(kind.suffix))
            return kind.type;
    return "application/octet-stream";
}
