/*
 * Decides which module an import means and fetches the text behind a module name. A resolved name
 * is an embedded one, a "mem:" one or a file path, and module_source tries the three in that
 * order. A query on the importing module's name is handed on to the "mem:" and file modules it
 * imports, so one load keeps one set of names, and is cut off again before the text is looked up.
 */
#include "script/module_names.hpp"

#include "base/embedded.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

FW_DECLARE_EMBEDDED(js);

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

struct EmbeddedName {
    std::string_view name;
    std::string_view file;
};

// Module name on the left, path within the embedded js files on the right. Kit files are not
// listed, as their names follow from their paths.
constexpr std::array embedded_names = {
    EmbeddedName { "fw:boot", "boot.js" },
    EmbeddedName { "fw:host", "host.js" },
    EmbeddedName { "fw:node", "node.js" },
    EmbeddedName { "fw:music", "music.js" },
    EmbeddedName { "fs", "shims/fs.js" },
    EmbeddedName { "fs/promises", "shims/fs-promises.js" },
    EmbeddedName { "path", "shims/path.js" },
    EmbeddedName { "events", "shims/events.js" },
    EmbeddedName { "child_process", "shims/child_process.js" },
};

// Names that scripts may import with or without "node:". Each also needs a row in embedded_names,
// or it would resolve to a name without embedded source.
constexpr std::array node_names = { "fs", "path", "events", "fs/promises", "child_process" };

std::string_view last_segment(std::string_view name)
{
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Lexical clean-up of a relative path joined onto a folder: "." goes, ".." takes
// the component before it (or nothing), a root stays.
std::string normalise_path(std::string_view path)
{
    // Whether the path is rooted is noted first, because the split drops empty parts and the
    // leading slash with them. "/a/b/../c/./d.js" becomes "/a/c/d.js", and "../x.js" becomes
    // "x.js".
    bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

// "a/b.js" gives "a", "b.js" gives "." and "/b.js" gives "/", so the caller can always append a
// slash and the specifier.
std::string folder_of(std::string_view base)
{
    auto slash = base.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return std::string(base.substr(0, slash));
}

} // namespace

std::expected<std::string, std::string> resolve_module_name(std::string_view base, std::string_view name)
{
    std::string_view stripped = name;
    // Only the comparison with node_names uses the stripped text. "node:node:fs" resolves to "fs",
    // while a name outside the list goes on unstripped and appears in the error as the script
    // wrote it.
    while (stripped.starts_with("node:"))
        stripped.remove_prefix(5);
    for (auto node : node_names)
        if (stripped == node)
            return std::string(node);

    // Passed through as it stands; whether such a module exists is not checked here.
    if (name.size() > 2 && name.starts_with("fw:"))
        return std::string(name);

    bool relative = name.starts_with("./") || name.starts_with("../");
    if (!relative)
        return std::unexpected(fmt::format("Error resolving module '{}' from '{}'", name, base));

    // Kit imports are taken from the kit's root, not from the importer's folder: "./z.js" imported
    // by "fw:kit/x/y.js" becomes "fw:kit/z.js".
    if (base.size() > 6 && base.starts_with("fw:kit/")) {
        std::string_view rest = name;
        while (rest.starts_with("./"))
            rest.remove_prefix(2);
        return "fw:kit/" + std::string(rest);
    }

    // Any relative path to a file of this name leads to the embedded module. It returns before the
    // query is added, so different loads get the same module name.
    if (last_segment(name) == "music-lib.js")
        return std::string("fw:music");

    // Cut from the base before its folder is worked out and put back at the end of the result.
    std::string_view query;
    if (auto mark = base.find('?'); mark != std::string_view::npos) {
        query = base.substr(mark);
        base = base.substr(0, mark);
    }

    // Game modules are flat, so just the last segment of the specifier counts. From
    // "mem:dice/rules.js?t=5_1_2", both "./a.js" and "../lib/a.js" give "mem:dice/a.js?t=5_1_2".
    if (base.size() > 3 && base.starts_with("mem:")) {
        auto rest = base.substr(4);
        auto folder = rest.substr(0, rest.find('/'));
        return fmt::format("mem:{}/{}{}", folder, last_segment(name), query);
    }

    auto joined = folder_of(base) + "/" + std::string(name);
    return normalise_path(joined) + std::string(query);
}

std::optional<std::string_view> embedded_module_source(std::string_view name)
{
    for (auto const& entry : embedded_names)
        if (entry.name == name)
            return embedded_js(entry.file);
    // The kit's files are all reachable under their own names.
    if (name.starts_with("fw:kit/") && name.size() > 7)
        return embedded_js("kit/" + std::string(name.substr(7)));
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string_view>> embedded_modules()
{
    std::vector<std::pair<std::string, std::string_view>> modules;
    // A listed name whose file is not embedded is left out without an error.
    for (auto const& entry : embedded_names)
        if (auto source = embedded_js(entry.file))
            modules.emplace_back(entry.name, *source);
    for (auto const& file : embedded_js_all())
        if (file.path.starts_with("kit/"))
            modules.emplace_back("fw:kit/" + std::string(file.path.substr(4)), file.data);
    return modules;
}

std::expected<std::string, std::string> module_source(std::string_view name, const MemModuleTable& memory)
{
    auto loading_error = [&] { return std::unexpected(fmt::format("Error loading module '{}'", name)); };
    if (auto embedded = embedded_module_source(name))
        return std::string(*embedded);

    // The memory table's keys carry no query, so "mem:dice/a.js?t=5_1_2" is looked up as
    // "mem:dice/a.js".
    auto cut = name.substr(0, name.find('?'));
    if (cut.size() > 3 && cut.starts_with("mem:")) {
        auto found = memory.find(cut);
        if (found == memory.end())
            return loading_error();
        return found->second;
    }

    std::error_code ec;
    std::filesystem::path path { std::string(cut) };
    // With the error_code form, a path that can't be examined counts as no file instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, ec))
        return loading_error();
    std::ifstream file { path, std::ios::binary };
    std::string text { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    // Catches a file that could not be opened: the stream has then failed without having reached
    // an end.
    if (!file && !file.eof())
        return loading_error();
    std::size_t skip = 0;
    // Drops every byte order mark at the start, not just the first. At the end of the text the
    // comparison fails, so the skip never passes the end.
    while (text.compare(skip, bom.size(), bom) == 0)
        skip += bom.size();
    return text.substr(skip);
}
