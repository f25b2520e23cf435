/*
 * Creates or checks folders closed to other users and builds the instance folder from them. The
 * base is checked before the folder inside it, because mkdir makes one level at a time.
 */
#include "platform/private_dir.hpp"

#include "base/environment.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::expected<fs::path, std::string> ensure_private_dir(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    struct stat info {};
    // lstat doesn't follow a symbolic link, so a link in place of the folder fails the directory
    // test below.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected(fmt::format("{}: not a folder of this user", folder.string()));
    // Mode 0755 leaves 055 under this mask and is tightened; 0700 leaves nothing.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    return folder;
}

std::expected<fs::path, std::string> instance_dir()
{
    fs::path base;
    // A relative value counts as unset, but an absolute one that fails the check is an error,
    // without falling back to /tmp.
    if (auto runtime = environment::xdg_folder("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
        auto checked = ensure_private_dir(*runtime);
        if (!checked)
            return checked;
        base = *checked;
    } else {
        auto checked = ensure_private_dir(fmt::format("/tmp/fernwick-{}", ::getuid()));
        if (!checked)
            return checked;
        base = *checked;
    }
    return ensure_private_dir(base / "vn.fernwick.desk");
}
