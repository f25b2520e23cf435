/*
 * Works out where the installation keeps its folders and hands out texts that stay fixed for the
 * run. The root has to be set first: the view key and the game folder lookup both go through the
 * stored record, and reading that before it is set ends the process. The view key is taken from
 * disk when the saved one is well formed and is otherwise drawn afresh.
 */
#include "base/paths.hpp"

#include "base/file_writer.hpp"
#include "base/random.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

CorePaths make_core_paths(const fs::path& base)
{
    CorePaths paths;
    paths.base = base;
    paths.games = base / "games";
    paths.data = base / "data";
    paths.tts_cache = paths.data / "tts-cache";
    std::error_code ec;
    fs::create_directories(paths.tts_cache, ec);

    // Links are not followed, so a dangling link still counts as present. A path whose status
    // cannot be read counts as absent.
    auto exists = [](const fs::path& p) {
        std::error_code ignored;
        return fs::symlink_status(p, ignored).type() != fs::file_type::not_found
            && fs::symlink_status(p, ignored).type() != fs::file_type::none;
    };
    // The neighbouring folder wins over the parent when both hold a marker. It is also the answer
    // when neither does, so this path may name a folder that does not exist.
    auto quillmere = base / ".." / "Quillmere";
    auto parent = base / "..";
    if (exists(quillmere / ".venv") || exists(quillmere / "euler_key.txt"))
        paths.companion = quillmere;
    else if (exists(parent / ".venv") || exists(parent / "euler_key.txt"))
        paths.companion = parent;
    else
        paths.companion = quillmere;
    return paths;
}

namespace {
std::optional<CorePaths>& core_paths_slot()
{
    static std::optional<CorePaths> slot;
    return slot;
}
} // namespace

void set_core_root(const fs::path& base)
{
    core_paths_slot() = make_core_paths(base);
}

const CorePaths& core_paths()
{
    auto& slot = core_paths_slot();
    if (!slot) {
        std::fputs("core_paths: the installation root was read before it was set\n", stderr);
        std::abort();
    }
    return *slot;
}

const std::string& page_version_stamp()
{
    // Leaves out the year and seconds: 4 March, 09:05 gives 03040905.
    static const std::string stamp = local_time_text("%m%d%H%M");
    return stamp;
}

std::string load_or_create_view_key(const fs::path& data)
{
    auto path = data / "view_key.txt";
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream content;
        content << in.rdbuf();
        auto text = content.str();
        if (is_valid_utf8(text)) {
            auto key = trim_unicode_space(text);
            // Exactly 24 hex digits of either case pass, once surrounding space is trimmed. Other
            // content, an empty file included, leads to a new key that overwrites the file.
            bool hex = key.size() == 24;
            for (char c : key)
                hex = hex && std::isxdigit(static_cast<unsigned char>(c));
            if (hex)
                return std::string(key);
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    // The top four bits of each draw pick one digit evenly: 0xA3000000 >> 28 is 10, which gives
    // 'a'.
    for (int i = 0; i < 24; ++i)
        key += digits[secure_random_u32() >> 28];
    std::error_code ec;
    fs::create_directories(data, ec);
    // The key opens the pages to other machines, so only the owner may read it.
    // A key that cannot be saved still opens this run; the failure is logged, and the next start makes another.
    (void)write_file_logged(path, key, fs::perms::owner_read | fs::perms::owner_write);
    return key;
}

const std::string& view_key()
{
    static const std::string key = load_or_create_view_key(core_paths().data);
    return key;
}

std::optional<fs::path> game_folder_path(std::string_view id)
{
    // The id becomes a single path component below, so separators, colons and the dot names are
    // refused before a path is built.
    if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string_view::npos)
        return std::nullopt;
    std::error_code ec;
    auto games = core_paths().games / std::string(id);
    if (fs::symlink_status(games, ec).type() != fs::file_type::not_found && !ec)
        return games;
    auto catalog = core_paths().data / "catalog" / std::string(id);
    if (fs::symlink_status(catalog, ec).type() != fs::file_type::not_found && !ec)
        return catalog;
    // With neither folder present the games path is still returned, so a value does not prove that
    // the game is installed.
    return games;
}

const std::string& loopback_alias_host()
{
    // localtest.me and all its subdomains resolve to 127.0.0.1 in public DNS, which lets
    // TikTok LIVE Studio open a link source that still counts as this machine.
    static const std::string host = text_setting("FW_LOOPBACK_ALIAS_HOST").value_or("fernwick.localtest.me");
    return host;
}
