/*
 * Reads a game's files in layers: capped bytes of a regular file, then the UTF-8 and JSON checks,
 * then an object combined with defaults. The lower layers report a failure as nullopt without a
 * reason. The object readers turn that into the caller's defaults.
 */
#include "game/game_file_reads.hpp"

#include "base/stored_json.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::optional<std::string> read_regular_file_capped(const fs::path& path, std::size_t cap)
{
    auto name = path.string();
    // The C call would stop at the first NUL and open a different, shorter path.
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    // Asked of the open descriptor, so kind and size belong to the very file that is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > cap) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        // With a cap of 100 and 90 bytes held, 10 more are kept, but 11 give up the whole file.
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A file that grows past the cap while it is read counts as too big as well.
        if (got < 0 || content.size() + static_cast<std::size_t>(got) > cap) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::optional<Json> read_game_json_file(const fs::path& path, std::size_t cap)
{
    auto text = read_regular_file_capped(path, cap);
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    std::string_view rest = *text;
    // Removes repeated byte order marks too, by moving the view without copying the text.
    while (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    return parse_json(rest);
}

Json read_game_json_object(const fs::path& path, Json defaults, std::size_t cap)
{
    Json result = defaults.is_object() ? std::move(defaults) : Json::object();
    if (auto file = read_game_json_file(path, cap); file && file->is_object())
        merge_json_object(result, *file);
    return result;
}

Json read_saved_game_object(const fs::path& path, Json defaults, std::size_t cap)
{
    return stored_json_object(read_game_json_file(path, cap), std::move(defaults), path, "[Game]");
}

bool path_exists(const fs::path& path)
{
    // With an error code, a lookup that fails counts as absent instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}
