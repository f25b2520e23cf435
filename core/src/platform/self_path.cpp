/*
 * Resolves the kernel's link to the running program; failure gives nothing.
 */
#include "platform/self_path.hpp"

std::optional<std::filesystem::path> own_executable_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}
