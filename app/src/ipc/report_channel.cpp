/*
 * Gathers a troubleshooting report and saves it where the user chooses. help_export_channel first
 * collects its sections while awaiting the core and the windows, then asks for a path, and hands
 * the slow part, building and writing the text, to run_blocking. build_bug_report adds the end of
 * the log and masks the known keys last, over the finished text, so the sections and the log pass
 * through the same masking. The keys are read anew for each report.
 */
#include "ipc/report_channel.hpp"

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "core/core_rpc.hpp"
#include "core/core_status.hpp"
#include "platform/open_external.hpp"
#include "platform/system_facts.hpp"
#include "shell/app_context.hpp"
#include "shell/dialogs.hpp"
#include "windows/frame_presets.hpp"
#include "windows/line_watch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t lines_limit_ms = 3'000;
constexpr std::uint64_t report_log_bytes = 262'144;
// That is 65536 bytes: a file of exactly this size is still read, one byte more makes it count as
// holding no key.
constexpr std::uint64_t key_file_limit = 64 * 1024;
constexpr std::string_view report_byte_order_mark = "\xEF\xBB\xBF";

// Cuts blanks at both ends and keeps those inside: for " ab c\n" the first kept index is 1 and the
// last 4, so substr(1, 4) gives "ab c".
std::string trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    // Without this return an all-blank text would give substr a start of npos, and it would throw.
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// A missing, oversized or blank file gives an empty string, which known_key_texts leaves out.
std::string key_file_text(const fs::path& path)
{
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (error || size > key_file_limit)
        return {};
    auto bytes = read_whole_file(path);
    return bytes ? trimmed(*bytes) : std::string();
}

std::string lines_body(const Json& lines)
{
    // Bytes that are not UTF-8 are replaced in the text; the default handler would throw and end
    // the export.
    return mask_secrets(lines, 0).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string windows_body(const Json& status)
{
    auto windows = status.find("electron");
    if (windows == status.end())
        return "null";
    return windows->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}

// Collects from every place instead of stopping at the first hit, since different files may hold
// different keys and each has to be masked.
std::vector<std::string> known_key_texts()
{
    const fs::path root = resolve_app_root();
    std::vector<fs::path> files = { root / "euler_key.txt", root / ".." / "Quillmere" / "euler_key.txt",
                                    root / ".." / "euler_key.txt", data_dir() / "view_key.txt" };
    // A relative value is skipped, as it would depend on the current folder. The place under the
    // home folder is looked at either way.
    if (auto config = environment::xdg_folder("XDG_CONFIG_HOME"); config && config->starts_with('/'))
        files.push_back(fs::path(*config) / "fernwick" / "euler_key.txt");
    if (auto home = environment::home(); home && !home->empty())
        files.push_back(fs::path(*home) / ".config" / "fernwick" / "euler_key.txt");
    std::vector<std::string> keys;
    for (const auto& file : files)
        if (auto key = key_file_text(file); !key.empty())
            keys.push_back(std::move(key));
    if (auto key = environment::euler_api_key())
        if (auto text = trimmed(*key); !text.empty())
            keys.push_back(std::move(text));
    return keys;
}

std::string build_bug_report(const std::vector<ReportSection>& sections, std::string_view version)
{
    auto log = read_file_tail(data_dir() / "fernwick.log", report_log_bytes);
    auto text = bug_report_text(read_system_facts(), local_time_text("%H:%M:%S %d/%m/%Y"), version, sections, log);
    // The keys must not reach a file that is sent to others, wherever they stand.
    return mask_key_texts(std::move(text), known_key_texts());
}

// A write may take fewer bytes than asked: if 6 of 10 go out, the next round sends the other 4
// from offset 6.
std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A return of 0 sets no errno, so EIO stands for it. The code is kept before close,
            // which may change errno.
            int code = written < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(code)));
        }
        done += static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so success is claimed after it.
    if (::close(fd) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

boost::asio::awaitable<ChannelResult> help_export_channel(ChannelCall& call)
{
    std::vector<ReportSection> sections;
    Json status = core_status_reply();
    // The type is checked first because get throws on another type; a missing field reads as null
    // and so counts as not running.
    bool up = status["up"].is_boolean() && status["up"].get<bool>();
    std::string message = status["msg"].is_string() ? status["msg"].get<std::string>() : std::string();
    sections.push_back({ "Lõi", fmt::format("{} · {} · cổng {}", up ? "đang chạy" : "không chạy", message,
                                            call.default_port) });

    // With the core down no call is made and the section shows an empty array; a failed call
    // leaves its error text there and the export goes on.
    Json lines = Json::array();
    if (up)
        lines = error_reply_in_array(co_await core_rpc(call.default_port, "lines.list", nullptr, lines_limit_ms));
    sections.push_back({ "Các line", lines_body(lines) });
    Json games = co_await game_status();
    sections.push_back({ "Cửa sổ game", windows_body(games) });
    sections.push_back({ "Khung hình", current_frame_preset() });

    SaveDialogRequest dialog { fmt::format("Fernwick-bao-loi-{}.txt", file_timestamp()), "Lưu file báo lỗi", "Văn bản",
                               { "txt" } };
    auto path = co_await pick_save_path(std::move(dialog));
    Json reply = Json::object();
    if (!path) {
        reply["ok"] = true;
        reply["path"] = nullptr;
        co_return reply;
    }
    // `sections` may be captured by reference because it lives in this coroutine's frame, which
    // waits for the job below.
    auto write_report = [&sections, target = *path] {
        std::string content(report_byte_order_mark);
        content += build_bug_report(sections, app_version);
        return write_whole_file(target, content);
    };
    auto written = co_await run_blocking(std::move(write_report));
    if (!written) {
        reply["ok"] = false;
        reply["error"] = written.error();
        co_return reply;
    }
    auto reveal = [target = *path] { reveal_in_file_manager(target); };
    co_await run_blocking(std::move(reveal));
    reply["ok"] = true;
    // A Linux path may hold any bytes, while the reply has to be valid UTF-8 to be dumped as JSON.
    reply["path"] = valid_utf8(path->string());
    co_return reply;
}
