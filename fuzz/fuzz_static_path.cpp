// The part of a request path below a static folder: whatever it decodes to, what comes
// back must stay inside the folder.
#include "server/static_path.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view below(reinterpret_cast<const char*>(data), size);
    auto relative = safe_relative_path(below);
    if (!relative)
        return 0;
    if (relative->is_absolute() || relative->has_root_name() || relative->has_root_directory())
        std::abort();
    for (const auto& part : *relative)
        if (part == ".." || part.native().find('\0') != std::string::npos)
            std::abort();
    return 0;
}
