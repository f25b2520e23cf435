#pragma once
// The files the core writes for itself (the list of lines, a line's settings, a game's saved
// state and configuration) are read back at start and rewritten at the next change. One
// that is there but cannot be read would then be replaced by defaults without a trace, so
// it is kept beside itself at the read, before any save may reach it.
#include "base/json.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

// `read`, the outcome of reading `path`, when it holds a value of `kind`. Otherwise nothing,
// and a regular file that is there all the same (cut short, not UTF-8, not JSON, too big, of
// another kind) is kept with keep_damaged_file under `tag`; a missing file is no damage.
std::optional<Json> accept_stored_json(std::optional<Json> read, Json::value_t kind,
    const std::filesystem::path& path, std::string_view tag);

// The top-level members of the object `read` laid over `defaults` (an object), the
// damaged file kept as above.
Json stored_json_object(std::optional<Json> read, Json defaults, const std::filesystem::path& path, std::string_view tag);
