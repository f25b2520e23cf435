#pragma once
// Files compiled into the binary by cmake/embed.cmake. Each group gets a pair of
// functions named after it, declared by the group's own header.
#include <optional>
#include <span>
#include <string_view>

struct EmbeddedFile {
    std::string_view path;
    std::string_view data;
};

#define FW_DECLARE_EMBEDDED(name)                                                   \
    std::optional<std::string_view> embedded_##name(std::string_view path);         \
    std::span<const EmbeddedFile> embedded_##name##_all()
