#include "platform/program_search.hpp"

#include "base/settings.hpp"
#include "platform/process.hpp"

std::optional<std::filesystem::path> find_on_path(std::string_view name)
{
    auto folders = text_setting("PATH");
    if (!folders || name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string_view rest = *folders;
    for (;;) {
        auto colon = rest.find(':');
        std::filesystem::path folder(std::string(rest.substr(0, colon)));
        // A relative entry (or an empty one, meaning the working folder) would let the
        // folder the core happens to run in choose the program.
        if (folder.is_absolute()) {
            auto candidate = folder / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}
