/*
 * Loads a game's rules next to those already running and later frees the modules of loads that are
 * over. load_rules_module fills the memory table, evaluates rules.js under a name with a new
 * query, and stages its export. The query is kept in staged_load, also when evaluation or staging
 * fails. After the matching host step, settle_rules_loads moves or clears the queries and makes
 * the machine forget game modules that end in neither.
 */
#include "script/rules_loader.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "script/encodings.hpp"
#include "script/game_scripts.hpp"
#include "lines/line_engine.hpp"
#include "script/line_script.hpp"
#include "script/script_calls.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>

namespace {

// "./" and a flat file name of letters and digits of any script, "-", "." and "_",
// ending in ".js"; files in subfolders never become modules.
bool is_module_file_name(std::string_view name)
{
    if (!name.starts_with("./"))
        return false;
    name.remove_prefix(2);
    if (name.size() < 3 || !name.ends_with(".js"))
        return false;
    std::int32_t at = 0, length = static_cast<std::int32_t>(name.size());
    while (at < length) {
        UChar32 c;
        // Steps over one whole UTF-8 character and gives a negative value for malformed bytes,
        // which refuses the name.
        U8_NEXT(name.data(), at, length, c);
        if (c < 0)
            return false;
        if (c == '-' || c == '.' || c == '_')
            continue;
        auto type = u_charType(c);
        bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        // Letters are judged by the Alphabetic property, which a slash lacks, so "./lib/a.js" is
        // refused. Accented letters pass as single characters, but not when the accent is stored
        // as a separate combining mark such as U+0301.
        if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
            return false;
    }
    return true;
}

} // namespace

std::string rules_folder_name(std::string_view rules_file)
{
    // Both kinds of slash count, also mixed or repeated: "games/dice//rules.js" and
    // "games\dice\rules.js" give "dice". A bare "rules.js" has no folder and gives an empty name.
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    auto cut = rules_file.find_last_of("/\\");
    if (cut == std::string_view::npos)
        return {};
    auto parent = rules_file.substr(0, cut);
    while (!parent.empty() && is_separator(parent.back()))
        parent.remove_suffix(1);
    auto start = parent.find_last_of("/\\");
    auto folder = start == std::string_view::npos ? parent : parent.substr(start + 1);
    // A drive ("C:") is no folder.
    if (folder.size() == 2 && folder[1] == ':')
        return {};
    return to_valid_utf8(folder);
}

void settle_rules_loads(LineEngine& engine, RulesStep step)
{
    if (!engine.script || !engine.script->machine)
        return;
    auto& script = *engine.script;
    switch (step) {
    case RulesStep::committed:
        // The staged query becomes the running one and its slot is emptied. The former running
        // query is overwritten, so that load's modules match nothing below and are given up.
        script.running_load = std::exchange(script.staged_load, {});
        break;
    case RulesStep::unstaged:
        script.staged_load.clear();
        break;
    case RulesStep::unloaded:
        script.running_load.clear();
        break;
    }
    // The empty case must be ruled out, because every name ends with the empty text and no module
    // would ever be forgotten.
    auto belongs_to = [](std::string_view name, std::string_view load) { return !load.empty() && name.ends_with(load); };
    // Only a game's own modules carry a load's query; the core's own modules stay.
    script.machine->forget_modules([&](std::string_view name) {
        return name.starts_with("mem:") && !belongs_to(name, script.running_load) && !belongs_to(name, script.staged_load);
    });
}

std::expected<StageReport, std::string> load_rules_module(LineEngine& engine, const Json& manifest, const Json& info)
{
    if (!engine.script)
        return std::unexpected(std::string("Máy JS của line chưa sẵn sàng"));
    auto& script = *engine.script;
    Json rules_file = manifest.is_object() && manifest.contains("rulesFile") ? manifest["rulesFile"] : Json();
    auto folder = rules_folder_name(json_to_text(rules_file));

    auto missing = [&] { return std::unexpected(fmt::format("Không có file script của game \"{}\" (cần rules.js trong thư mục game)", folder)); };
    auto stored = folder.empty() ? std::nullopt : game_scripts(folder);
    if (!stored)
        return missing();
    std::vector<std::pair<std::string, std::string>> taken;
    std::string rules_source;
    bool has_rules = false;
    for (auto const& file : *stored) {
        if (!is_module_file_name(file.name))
            continue;
        auto text = to_valid_utf8(file.bytes);
        if (file.name == "./rules.js") {
            // A copy, since the text itself moves into the table while evaluation still needs the
            // source.
            rules_source = text;
            has_rules = true;
        }
        taken.emplace_back(file.name.substr(2), std::move(text));
    }
    // Checked before the table is touched, so a folder without rules.js leaves the modules of an
    // earlier load in place.
    if (!has_rules)
        return missing();

    auto prefix = "mem:" + folder + "/";
    // Clears this game's old entries, so a file since deleted from the folder can't be imported
    // any more. The slash ending the prefix keeps "dice" from also clearing "dice2".
    std::erase_if(script.memory, [&](auto const& entry) { return entry.first.starts_with(prefix); });
    for (auto& [name, text] : taken)
        script.memory[prefix + name] = std::move(text);

    auto count = ++script.load_count;
    script.staged_load = fmt::format("?t={}_{}_{}", now_ms(), engine.id, count);
    auto exported = eval_module(engine, prefix + "rules.js" + script.staged_load, rules_source);
    FW_TRY(exported);

    // The export goes by reference and stays owned by `exported`, which outlives the call; the
    // info goes as JSON text.
    std::array<jsrt::CallArg, 2> args { std::cref(*exported), json_dump(info) };
    auto staged = call_host(engine, "stage", args);
    FW_TRY(staged);

    // A result that is not a string holding a JSON object is no failure: the report stays empty,
    // which means no welcome and a null default state.
    Json report = Json::object();
    if (staged->kind == jsrt::Kind::String)
        if (auto parsed = parse_json(staged->text); parsed && parsed->is_object())
            report = std::move(*parsed);
    StageReport out;
    out.has_welcome = report.contains("hasWelcome") && json_truthy(report["hasWelcome"]);
    out.default_state = report.contains("defaultState") ? report["defaultState"] : Json();
    return out;
}
