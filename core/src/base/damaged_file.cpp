#include "base/damaged_file.hpp"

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

} // namespace

std::optional<fs::path> keep_damaged_file(const fs::path& path, std::string_view tag)
{
    const std::string stem = path.string() + ".hong-" + local_time_text("%Y%m%d-%H%M%S");
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path copy = attempt == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(attempt));
        // copy_file with its default options refuses an existing target, so two damaged
        // reads within one second never overwrite the first copy.
        if (fs::copy_file(path, copy, ec)) {
            log_line("warn", std::string(tag) + " " + shown(path) + " bị hỏng, không đọc được; đã giữ bản sao "
                    + shown(copy) + " trước khi dùng giá trị mặc định.");
            return copy;
        }
        if (ec != std::errc::file_exists)
            break;
    }
    log_line("warn", std::string(tag) + " " + shown(path) + " bị hỏng, không đọc được, và không giữ được bản sao ("
            + to_valid_utf8(ec.message()) + ").");
    return std::nullopt;
}
