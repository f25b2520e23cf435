#include "platform/browser.hpp"

#include "base/settings.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

void open_in_browser(const std::string& url)
{
    (void)start_detached("xdg-open", { url });
}

fs::path preview_profile_folder(std::uint32_t line_id)
{
    fs::path base;
    if (auto local = text_setting("LOCALAPPDATA")) {
        base = *local;
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
    }
    return base / (line_id == 1 ? std::string("FernwickPreview") : fmt::format("FernwickPreview-{}", line_id));
}
