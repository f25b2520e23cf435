#include "base/stored_json.hpp"

#include "base/damaged_file.hpp"

#include <system_error>

namespace fs = std::filesystem;

std::optional<Json> accept_stored_json(std::optional<Json> read, Json::value_t kind, const fs::path& path, std::string_view tag)
{
    if (read && read->type() == kind)
        return read;
    // A fifo or a folder in the file's place is not the core's data, and copying a fifo
    // would wait for a writer.
    std::error_code ec;
    if (fs::is_regular_file(path, ec))
        keep_damaged_file(path, tag); // logs the copy, or that none could be made
    return std::nullopt;
}

Json stored_json_object(std::optional<Json> read, Json defaults, const fs::path& path, std::string_view tag)
{
    Json result = defaults.is_object() ? std::move(defaults) : Json::object();
    if (auto file = accept_stored_json(std::move(read), Json::value_t::object, path, tag))
        merge_json_object(result, std::move(*file));
    return result;
}
