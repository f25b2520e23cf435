/*
 * Prepares the launch of yt-dlp and makes sense of what it prints. ytdlp_launch only fills in the
 * description of the run; the text and number helpers keep no state and can be called in any
 * order.
 */
#include "music/ytdlp_run.hpp"

#include "base/text.hpp"
#include "music/file_names.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;

// A failure to make the folder is ignored here; the variables name it all the same.
ChildLaunch ytdlp_launch(const MusicStore& store, const fs::path& program, std::vector<std::string> arguments)
{
    auto temporary = store.bin_dir / "tmp";
    std::error_code ec;
    fs::create_directories(temporary, ec);
    ChildLaunch launch;
    launch.program = program;
    launch.arguments = { "--no-warnings", "--no-color", "--encoding", "utf-8" };
    launch.arguments.insert(launch.arguments.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    launch.environment = { { "TEMP", temporary.string() }, { "TMP", temporary.string() }, { "TMPDIR", temporary.string() } };
    return launch;
}

std::string ytdlp_failure_text(std::string_view errors, int code)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Runs one step past the last byte, so a final line without a newline is collected too.
    for (std::size_t i = 0; i <= errors.size(); ++i)
        if (i == errors.size() || errors[i] == '\n') {
            lines.push_back(errors.substr(start, i - start));
            start = i + 1;
        }
    std::optional<std::string_view> chosen;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find("ERROR") != std::string_view::npos) {
            chosen = *it;
            break;
        }
    if (!chosen)
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (!trim_unicode_space(*it).empty()) {
                chosen = *it;
                break;
            }
    if (!chosen)
        return fmt::format("mã {}", code);
    auto line = *chosen;
    // Strips only marks that touch: "ERROR:ERROR: x" ends as "x", but "ERROR: ERROR: x" keeps the
    // second, as a blank stands before it.
    while (line.starts_with("ERROR:"))
        line.remove_prefix(6);
    return first_characters(trim_unicode_space(line), 300);
}

std::int64_t rounded_whole(double value)
{
    if (std::isnan(value))
        return 0;
    double rounded = std::round(value);
    // As a double this constant is 2^63, one more than the largest result, so equality must
    // saturate too; the cast would overflow.
    if (rounded >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::optional<double> parse_decimal(std::string_view text)
{
    std::string copy(trim_ascii_space(text));
    if (copy.empty())
        return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // The whole text must be used up: "12.5" passes, "12.5x" does not. strtod also takes "nan" and
    // "inf", which rounded_whole turns into 0 and the largest value.
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}
