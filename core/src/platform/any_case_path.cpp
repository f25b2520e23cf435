/*
 * Resolves a path one component at a time and carries the spelling found on disk into the next
 * lookup, so a folder is listed only when the exact name is missing from it.
 */
#include "platform/any_case_path.hpp"

#include "base/text.hpp"

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_entry(const fs::path& folder, const fs::path& name)
{
    std::error_code ec;
    auto exact = folder / name;
    // The entry itself is examined, not what a link points to, so a dangling link still counts as
    // found.
    if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec)
        return exact;
    auto wanted = to_lower_unicode(name.string());
    std::optional<fs::path> found;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto candidate = it->path().filename();
        if (to_lower_unicode(candidate.string()) != wanted)
            continue;
        // Two names that differ only in case: no way to tell which one was meant.
        if (found)
            return std::nullopt;
        found = folder / candidate;
    }
    // A listing that broke off may have missed a second match, so even a single find is dropped.
    if (ec)
        return std::nullopt;
    return found;
}

} // namespace

std::optional<fs::path> find_any_case(const fs::path& root, const fs::path& relative)
{
    fs::path current = root;
    for (auto const& part : relative) {
        if (part.empty() || part == ".")
            continue;
        auto next = find_entry(current, part);
        if (!next)
            return std::nullopt;
        current = std::move(*next);
    }
    return current;
}
