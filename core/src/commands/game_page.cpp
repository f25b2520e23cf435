#include "commands/game_page.hpp"

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "game/game_file_reads.hpp"
#include "game/game_state.hpp"
#include "game/rules_calls.hpp"
#include "platform/any_case_path.hpp"
#include "script/host_functions.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>

namespace fs = std::filesystem;

namespace {

bool lies_within(const fs::path& target, const fs::path& folder)
{
    auto inside = target.lexically_relative(folder);
    return !inside.empty() && *inside.begin() != "..";
}

// Why an entry page is not read: a file that cannot be read, or one whose real place
// lies outside the game's public folder, which is refused as the game's other files are.
enum class EntryMiss : std::uint8_t { unreadable, outside };

// The page's own folder, canonical, and the entry inside it. The manifest is the game's
// to write, so a name that climbs out, starts at the root or follows a link out is
// refused, and so is a public folder that is itself a link out of the game; names match
// in any case after an exact miss, as on Windows.
std::expected<fs::path, EntryMiss> entry_file(const fs::path& game_dir, std::string_view entry)
{
    auto unreadable = std::unexpected(EntryMiss::unreadable);
    if (contains_nul(entry))
        return unreadable;
    std::string slashed(entry);
    for (auto& c : slashed)
        if (c == '\\')
            c = '/';
    fs::path relative(slashed);
    if (relative.has_root_path())
        return unreadable;
    for (auto const& part : relative)
        if (part == ".." || (part.native().size() == 2 && part.native()[1] == ':'))
            return unreadable;
    std::error_code ec;
    auto game = fs::canonical(game_dir, ec);
    if (ec)
        return unreadable;
    auto root = fs::canonical(game_dir / "public", ec);
    if (ec)
        return unreadable;
    if (!lies_within(root, game))
        return std::unexpected(EntryMiss::outside);
    auto found = find_any_case(root, relative);
    if (!found)
        return unreadable;
    auto target = fs::canonical(*found, ec);
    if (ec)
        return unreadable;
    if (!lies_within(target, root))
        return std::unexpected(EntryMiss::outside);
    return target;
}

// Remote viewers see the refusal: it names the file inside the game, not the machine's folders.
std::string entry_refusal_text(std::string_view entry)
{
    return "Không đọc được public/" + std::string(entry);
}

std::expected<std::string, EntryMiss> read_entry_page(const fs::path& game_dir, std::string_view entry)
{
    auto file = entry_file(game_dir, entry);
    if (!file)
        return std::unexpected(file.error());
    auto text = read_regular_file_capped(*file, game_page_cap);
    if (!text || !is_valid_utf8(*text))
        return std::unexpected(EntryMiss::unreadable);
    return std::move(*text);
}

std::string renew_version_marks(std::string_view page)
{
    static const Regex version_mark(R"(\?v=[0-9a-z]+)");
    return version_mark.replace_all(page, "?v=" + page_version_stamp());
}

void insert_after_head(std::string& page, std::string_view script)
{
    constexpr std::string_view head = "<head>";
    auto at = page.find(head);
    if (at == std::string::npos)
        return;
    page.insert(at + head.size(), "<script>" + std::string(script) + "</script>");
}

// The rules' text goes inside a script element: a "</script" in it, in any case,
// would end that element and let the rest run as markup.
std::string keep_inside_script(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/' && equals_ascii_case(text.substr(i + 2, 6), "script"))
            out += '\\';
    }
    return out;
}

std::string gift_board_toggler(std::string_view selector, bool shown)
{
    auto literal = json_dump(Json(std::string(selector)));
    std::string escaped;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        escaped += literal[i];
        if (literal[i] == '<' && i + 1 < literal.size() && literal[i + 1] == '/')
            escaped += '\\';
    }
    return "(()=>{const S=" + escaped
        + ";const st=document.createElement('style');const set=v=>{st.textContent=v?'':S+'{display:none!important}'};set("
        + (shown ? "true" : "false")
        + ");document.head.appendChild(st);const go=()=>{try{const w=new WebSocket((location.protocol==='https:'?'wss':'ws')+'://'+location.host+'/ws');w.onmessage=m=>{try{const d=JSON.parse(m.data);if(d.method==='live.giftBoard')set(d.params.show)}catch(e){}};w.onclose=()=>setTimeout(go,3000)}catch(e){}};go()})()";
}

const Json& member(const Json& object, const char* key)
{
    static const Json none;
    if (!object.is_object())
        return none;
    auto found = object.find(key);
    return found == object.end() ? none : *found;
}

} // namespace

GamePageAnswer job_game_page(LineEngine& engine)
{
    auto const& game = game_state(engine).game;
    if (!game)
        return std::nullopt;
    auto const& wanted = member(game->meta, "entry");
    auto entry = json_truthy(wanted) ? json_to_text(wanted) : std::string("game.html");
    auto selector = json_to_text(member(game->meta, "giftBoard"));
    auto const& show_gifts = member(game->cfg, "showGifts");
    bool shown = !(show_gifts.is_boolean() && !show_gifts.get<bool>());
    // Copied before the hook runs: the rules may stop or swap the game from inside it.
    auto game_dir = game->dir;

    auto text = read_entry_page(game_dir, entry);
    if (!text && text.error() == EntryMiss::outside) {
        // Answered as every other path out of the game is; the streamer reads why in the log.
        line_log(engine, "warn", fmt::format("[Game] {}: tệp trỏ ra ngoài thư mục public của game", entry_refusal_text(entry)));
        return GamePage { 404, {} };
    }
    if (!text)
        return GamePage { 500, entry_refusal_text(entry) };
    auto page = renew_version_marks(*text);
    if (auto head = call_rules_hook(engine, "headScript", Json::array({ rules_state_marker })); head && json_truthy(*head))
        insert_after_head(page, keep_inside_script(json_to_text(*head)));
    if (!trim_unicode_space(selector).empty())
        insert_after_head(page, gift_board_toggler(selector, shown));
    return GamePage { 200, std::move(page) };
}
