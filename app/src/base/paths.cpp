/*
 * Settles the installation root once and hands out copies of it under a lock. A root given through
 * set_app_root comes first, then the environment's choice, then the search upward from the running
 * program's folder. The winner stays in root_in_force until set_app_root replaces it.
 */
#include "base/paths.hpp"

#include "base/environment.hpp"

#include <glib.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace {

// symlink_status looks at the link itself, so a link whose target is gone still counts as an
// entry; a path that cannot be examined counts as absent.
bool entry_exists(const fs::path& path)
{
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}

std::optional<fs::path> own_executable_path()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

bool is_app_root(const fs::path& folder)
{
    // Either program counts, whatever kind of entry it is; the suffix-free names
    // are what this platform's programs are called.
    if (!entry_exists(folder / "FernwickCore") && !entry_exists(folder / "Fernwick"))
        return false;
    return entry_exists(folder / "games");
}

fs::path find_app_root(const fs::path& executable_folder)
{
    auto bundled = executable_folder / "resources" / "fw";
    if (is_app_root(bundled))
        return bundled;
    fs::path folder = executable_folder;
    // Tests the executable folder and up to four folders above it: from /a/b/c/d/e/f the last one
    // tested is /a/b.
    for (int tested = 0; tested < 5; ++tested) {
        if (is_app_root(folder))
            return folder;
        if (!folder.has_parent_path() || folder.parent_path() == folder)
            break;
        folder = folder.parent_path();
    }
    // Nothing looked like an installation, so the parent is returned untested; a folder without a
    // parent of its own is returned itself.
    if (executable_folder.has_parent_path() && executable_folder.parent_path() != executable_folder)
        return executable_folder.parent_path();
    return executable_folder;
}

namespace {

std::mutex root_lock;
std::optional<fs::path> root_in_force;

fs::path found_app_root()
{
    if (auto chosen = environment::installation_root())
        return *chosen;
    fs::path folder;
    if (auto exe = own_executable_path(); exe && exe->has_parent_path())
        folder = exe->parent_path();
    return find_app_root(folder);
}

}

fs::path resolve_app_root()
{
    // A copy: a test may set another root while a worker still builds a path.
    std::lock_guard guard(root_lock);
    if (!root_in_force)
        root_in_force = found_app_root();
    return *root_in_force;
}

void set_app_root(fs::path root)
{
    std::lock_guard guard(root_lock);
    root_in_force = std::move(root);
}

fs::path data_dir()
{
    return resolve_app_root() / "data";
}
