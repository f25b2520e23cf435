#include "lines/line.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

std::filesystem::path line_folder(std::uint32_t id)
{
    if (id == 1)
        return core_paths().data;
    return core_paths().data / fmt::format("line-{}", id);
}

Json default_core_settings()
{
    return Json {
        { "port", 3001 },
        { "lastGame", "" },
        { "tiktokUser", "" },
        { "output", "speaker" },
        { "openPreview", true },
        { "ttsEnabled", true },
        { "ttsEngine", "google" },
        { "ttsVoice", "vi" },
        { "autoSim", false },
        { "autoSimIntervalMs", 9500 },
        { "commentLimitSec", 60 },
        { "commentLimitGifterSec", 30 },
    };
}

std::string output_device_key(std::string_view output)
{
    if (output == "source")
        return "";
    if (output == "cable")
        return "cable input";
    if (output.starts_with("dev:"))
        return to_lower_unicode(trim_unicode_space(output.substr(4)));
    return "realtek";
}
