#include "base/damaged_file.hpp"

#include "base/file_reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path)
{
    return to_valid_utf8(path.string());
}

// A file that stays damaged is read at every start; one copy of the same bytes is enough.
std::optional<fs::path> earlier_copy(const fs::path& path, const std::string& content)
{
    const std::string prefix = path.filename().string() + ".hong-";
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& candidate = it->path();
        if (!candidate.filename().string().starts_with(prefix) || it->file_size(ec) != content.size())
            continue;
        if (read_whole_file(candidate) == content)
            return candidate;
    }
    return std::nullopt;
}

} // namespace

std::optional<fs::path> keep_damaged_file(const fs::path& path, std::string_view tag)
{
    if (auto content = read_whole_file(path)) {
        if (auto copy = earlier_copy(path, *content)) {
            log_line("warn", std::string(tag) + " " + shown(path) + " bị hỏng, không đọc được; bản sao của nó đã có ở "
                    + shown(*copy) + ".");
            return copy;
        }
    }
    const std::string stem = path.string() + ".hong-" + local_time_text("%Y%m%d-%H%M%S");
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path copy = attempt == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(attempt));
        // copy_file with its default options refuses an existing target, so two damaged
        // reads within one second never overwrite the first copy.
        if (fs::copy_file(path, copy, ec)) {
            log_line("warn", std::string(tag) + " " + shown(path) + " bị hỏng, không đọc được; đã giữ bản sao "
                    + shown(copy) + ".");
            return copy;
        }
        if (ec != std::errc::file_exists)
            break;
    }
    log_line("warn", std::string(tag) + " " + shown(path) + " bị hỏng, không đọc được, và không giữ được bản sao của nó.");
    return std::nullopt;
}
