/*
 * Builds the list of games from two folders, the games folder first and the catalog second, and
 * reads the disk anew on every call. Each subfolder becomes one JSON entry from its game.json, a
 * rules file of its own or a borrowed one, and defaults; a folder that ends up without rules is
 * left out. The sorted list then serves lookups by id and the shortened list for the pages. File
 * times are joined into a signature that differs when one of a game's files has a new time.
 */
#include "game/catalogue.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"
#include "game/game_file_reads.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_icon = "\xF0\x9F\x8E\xAE"; // 🎮
constexpr std::string_view shared_music_page = "_music.html";

std::string path_text(const fs::path& path)
{
    return to_valid_utf8(path.string());
}

// The id becomes a part of a path, so dots and slashes are refused: "../x" cannot lead out of the
// two folders.
bool is_borrowable_id(const Json& value)
{
    if (!value.is_string())
        return false;
    auto const& text = value.get_ref<const std::string&>();
    if (text.empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

fs::path borrowed_folder(const fs::path& games_dir, const fs::path& catalog_dir, const std::string& id)
{
    if (path_exists(games_dir / id))
        return games_dir / id;
    if (path_exists(catalog_dir / id))
        return catalog_dir / id;
    // Neither folder has it: the path returned does not exist, so read_entry finds no rules.js
    // there and drops the entry.
    return games_dir / id;
}

// Only the keys the entry lacks entirely (a null counts as present), and only truthy values.
void borrow_missing(Json& entry, const Json& lender, const char* key)
{
    if (entry.contains(key) || !lender.contains(key))
        return;
    if (json_truthy(lender[key]))
        entry[key] = lender[key];
}

std::optional<Json> read_entry(const fs::path& scanned, const std::string& name, bool from_catalog,
    const fs::path& games_dir, const fs::path& catalog_dir)
{
    auto folder = scanned / name;
    // A catalog folder needs a game.json; one in the games folder can do with rules.js alone.
    if (from_catalog && !path_exists(folder / "game.json"))
        return std::nullopt;
    Json defaults = Json::object();
    defaults["name"] = name;
    defaults["description"] = "";
    defaults["icon"] = std::string(default_icon);
    Json entry = read_game_json_object(folder / "game.json", std::move(defaults));

    auto rules = folder / "rules.js";
    // A rules.js in the folder wins over "rules". Folder b without one and with "rules": "a" gets
    // a/rules.js, plus a's config and voice where b has no such key. The lender's own "rules" is
    // not followed, so borrowing goes one step only.
    if (!path_exists(rules) && entry.contains("rules") && is_borrowable_id(entry["rules"])) {
        auto lender_dir = borrowed_folder(games_dir, catalog_dir, entry["rules"].get<std::string>());
        rules = lender_dir / "rules.js";
        auto lender = read_game_json_object(lender_dir / "game.json", Json::object());
        borrow_missing(entry, lender, "config");
        borrow_missing(entry, lender, "voice");
    }
    if (!path_exists(rules))
        return std::nullopt;
    if (!entry.contains("music") || !json_truthy(entry["music"]))
        entry["music"] = std::string(shared_music_page);
    // Set after game.json is read, so an "id" written in that file gives way to the folder's name.
    entry["id"] = name;
    entry["rulesFile"] = path_text(rules);
    if (from_catalog)
        entry["fromCatalog"] = true;
    return entry;
}

// Both scans share `seen`, so the folder scanned first wins a name that is in both.
void scan_folder(const fs::path& scanned, bool from_catalog, std::set<std::string>& seen, std::vector<Json>& out,
    const fs::path& games_dir, const fs::path& catalog_dir)
{
    std::error_code ec;
    fs::directory_iterator listing(scanned, ec);
    if (ec)
        return;
    for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind_error;
        // A link to a folder is no game folder here.
        auto kind = it->symlink_status(kind_error).type();
        if (kind_error || kind != fs::file_type::directory)
            continue;
        auto name = to_valid_utf8(it->path().filename().string());
        if (name.starts_with("quill-"))
            continue;
        // The name is claimed before the checks: a dropped games/ folder still hides a catalog one.
        if (!seen.insert(name).second)
            continue;
        if (auto entry = read_entry(scanned, name, from_catalog, games_dir, catalog_dir))
            out.push_back(std::move(*entry));
    }
}

// A missing or unreadable file counts as "0", so a file that appears or vanishes changes the
// signature as well.
std::string file_time_part(const fs::path& path)
{
    std::error_code ec;
    auto written = fs::last_write_time(path, ec);
    if (ec)
        return "0";
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms > 0 ? std::to_string(ms) : "0";
}

} // namespace

double game_order_value(const Json& entry)
{
    if (!entry.is_object() || !entry.contains("order"))
        return 99;
    double order = json_to_f64(entry["order"]);
    // An order of 0 counts as not given: 1 sorts before the unnumbered games, 0 among them, and -1
    // ahead of both. NaN must not get through, since the sort needs values that compare
    // consistently.
    return std::isnan(order) || order == 0 ? 99 : order;
}

std::vector<Json> list_games_in(const fs::path& games_dir, const fs::path& catalog_dir)
{
    std::set<std::string> seen;
    std::vector<Json> games;
    scan_folder(games_dir, false, seen, games, games_dir, catalog_dir);
    scan_folder(catalog_dir, true, seen, games, games_dir, catalog_dir);
    std::stable_sort(games.begin(), games.end(), [](const Json& a, const Json& b) {
        double left = game_order_value(a), right = game_order_value(b);
        if (left != right)
            return left < right;
        // Equal orders fall back to the id, compared byte by byte, so "Zoo" comes before "ant".
        // Ids are unique in the list, which makes the order the same on every scan.
        return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
    });
    return games;
}

std::vector<Json> list_games()
{
    auto const& paths = core_paths();
    return list_games_in(paths.games, paths.data / "catalog");
}

std::optional<Json> find_game(const std::vector<Json>& games, std::string_view id)
{
    for (auto const& entry : games)
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string() && entry["id"].get_ref<const std::string&>() == id)
            return entry;
    return std::nullopt;
}

Json rpc_core_list_games()
{
    Json list = Json::array();
    // The entries are fresh copies from this scan, so erasing members here touches nobody else's
    // list.
    for (auto& entry : list_games()) {
        entry.erase("rulesFile");
        entry.erase("config");
        entry.erase("voice");
        list.push_back(std::move(entry));
    }
    return list;
}

std::string game_files_signature(const fs::path& rules_file, const fs::path& game_dir)
{
    // The order is rules, voice, game; a game without voice.json gives a text like "1500|0|1200".
    // The rules file is passed separately because it may lie in a lender's folder.
    return file_time_part(rules_file) + "|" + file_time_part(game_dir / "voice.json") + "|" + file_time_part(game_dir / "game.json");
}
