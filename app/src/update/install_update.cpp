/*
 * Drives a self-update from the stored offer to the hand-over to a script that outlives the
 * program. install_update first claims the single update slot, then refuses what can be ruled out
 * without asking, asks the user, and runs download_and_unpack on a blocking thread. That step
 * streams the zip to the private work folder, checks it against the signed manifest and only then
 * unpacks it. Progress goes to the main page as upd:progress events with the steps download,
 * extract and restart. The slot is freed on every way out except a launched script.
 */
#include "update/install_update.hpp"

#include "base/app_log.hpp"
#include "base/files.hpp"
#include "base/pause.hpp"
#include "base/paths.hpp"
#include "core/core_process.hpp"
#include "platform/private_dir.hpp"
#include "platform/processes.hpp"
#include "settings/settings.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_host.hpp"
#include "shell/dialogs.hpp"
#include "update/https_get.hpp"
#include "update/package_signature.hpp"
#include "update/unpack_package.hpp"
#include "update/update_check.hpp"
#include "update/update_script.hpp"
#include "update/update_settings.hpp"
#include "update/version.hpp"
#include "windows/line_watch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// 15 minutes for the package; https_get spends this one limit over redirects and body together.
constexpr auto download_limit = 900'000ms;
constexpr auto signature_limit = 30'000ms;

std::mutex running_lock;
// Read and written only under running_lock.
bool update_running = false;

// Taken at the start; given back on every refusal, cancellation and failure,
// kept only once the script has taken over.
class UpdateClaim {
public:
    static std::optional<UpdateClaim> take()
    {
        std::lock_guard guard(running_lock);
        if (update_running)
            return std::nullopt;
        update_running = true;
        return UpdateClaim();
    }
    // take() moves the claim into its optional while still holding running_lock. Emptying the
    // source makes the temporary's destructor return at once; otherwise it would lock the same
    // mutex again and free the slot just taken.
    UpdateClaim(UpdateClaim&& other) noexcept : held_(std::exchange(other.held_, false)) { }
    UpdateClaim& operator=(UpdateClaim&&) = delete;
    ~UpdateClaim()
    {
        if (!held_)
            return;
        std::lock_guard guard(running_lock);
        update_running = false;
    }
    // Leaves update_running set for the rest of the process, so a second install_update is refused
    // while the program is ending.
    void keep() { held_ = false; }

private:
    UpdateClaim() = default;
    bool held_ = true;
};

Json refusal(std::string error)
{
    Json result = Json::object();
    result["ok"] = false;
    result["error"] = std::move(error);
    return result;
}

// For faults after the user has agreed: the same answer to the page as refusal, plus a line in the
// app log.
Json failure(std::string error)
{
    append_app_log(fmt::format("[App LỖI] Cập nhật: {}", error));
    return refusal(std::move(error));
}

void emit_progress(Json progress)
{
    emit_to_main_page("upd:progress", progress.dump());
}

// The tests come before the lookup because operator[] on a const Json needs an existing key. A
// missing offer, a missing key and a value of another type all give "".
std::string text_member(const Json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return {};
    return object[key].get<std::string>();
}

// The offered address comes from stored settings, so it must be https and share its host with the
// configured update address. Either address failing to parse counts as a mismatch.
bool same_update_host(const std::string& url)
{
    auto offered = url_origin(url);
    auto info = url_origin(update_info_address());
    return offered && info && offered->scheme == "https" && offered->host == info->host;
}

struct Installation {
    fs::path folder;
    std::string exe_name = "Fernwick";
};

Installation own_installation()
{
    Installation place;
    auto exe = own_executable_path();
    // An unknown executable leaves the folder empty, which games_is_link passes over and
    // install_update turns into a failure before anything is downloaded.
    if (!exe)
        return place;
    fs::path path = strip_deleted_mark(*exe);
    place.folder = path.parent_path();
    if (path.has_filename())
        place.exe_name = valid_utf8(path.filename().string());
    return place;
}

bool games_is_link(const fs::path& installation)
{
    if (installation.empty())
        return false;
    std::error_code error;
    // symlink_status looks at the link itself; status would follow it and report a directory. A
    // missing games entry gives false.
    auto status = fs::symlink_status(installation / "games", error);
    return !error && status.type() == fs::file_type::symlink;
}

// Empties the private work folder, or makes it.
std::expected<fs::path, std::string> fresh_work_dir()
{
    auto folder = ensure_private_dir(update_work_dir());
    if (!folder)
        return folder;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(*folder, error)) {
        std::error_code ignored;
        // A leftover that cannot be removed does not stop the update here; only a folder that
        // cannot be listed does.
        fs::remove_all(entry.path(), ignored);
    }
    if (error)
        return std::unexpected(error.message());
    return folder;
}

class PackageFile {
public:
    ~PackageFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::expected<void, std::string> open(const fs::path& path)
    {
        // O_NOFOLLOW makes the open fail if the last path component is a symlink, and 0600 keeps a
        // newly created file to this user.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            return std::unexpected(std::string(std::strerror(errno)));
        return {};
    }
    std::expected<void, std::string> write(std::string_view bytes)
    {
        // write may take only part of the bytes, so the rest is offered again; a call interrupted
        // by a signal is simply repeated.
        while (!bytes.empty()) {
            ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return std::unexpected(std::string(std::strerror(errno)));
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }
    std::expected<void, std::string> close()
    {
        // Emptying fd_ first keeps the destructor from closing the same number again, by which
        // time it could belong to another file.
        int fd = std::exchange(fd_, -1);
        if (fd < 0)
            return {};
        if (::fsync(fd) != 0 || ::close(fd) != 0)
            return std::unexpected(std::string(std::strerror(errno)));
        return {};
    }

private:
    int fd_ = -1;
};

// Streams the package into `target`, telling the page each whole percentage.
std::expected<void, std::string> download_package(const std::string& url, const fs::path& target)
{
    PackageFile file;
    std::uint64_t total = 0;
    std::uint64_t got = 0;
    // No real percentage equals this, so the first chunk is reported even at 0%.
    std::uint64_t last_pct = UINT64_MAX;
    HttpsRequest request;
    request.url = url;
    request.limit = download_limit;
    request.max_body = update_package_limit();
    request.too_large_text = "File tải về quá lớn, có thể link hỏng";
    request.on_head = [&](const HttpsHead& head) -> std::expected<void, std::string> {
        // The status is tested before the file is opened, so an error page is never written as the
        // package.
        if (head.status < 200 || head.status > 299)
            return std::unexpected(fmt::format("Server trả lỗi {}", head.status));
        total = head.length;
        return file.open(target);
    };
    request.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
        got += chunk.size();
        auto written = file.write(chunk);
        if (!written)
            return written;
        // Whole percent, rounded down: 50,000 of 200,000 bytes gives 25. Without an announced
        // length it stays 0, so the page gets a single download event.
        std::uint64_t pct = total > 0 ? got * 100 / total : 0;
        if (pct != last_pct) {
            last_pct = pct;
            Json progress = Json::object();
            progress["step"] = "download";
            progress["pct"] = pct;
            progress["got"] = got;
            progress["total"] = total;
            emit_progress(std::move(progress));
        }
        return {};
    };
    // The callbacks hold references to locals of this function, which is sound because https_get
    // returns only after the last of them has run.
    auto response = https_get(request);
    if (!response)
        return std::unexpected(response.error());
    auto closed = file.close();
    if (!closed)
        return closed;
    // https_get reports a body that ended early as a success with cut_short set; this comparison
    // is what turns it into an error here.
    if (total > 0 && got != total)
        return std::unexpected(fmt::format("Tải thiếu ({}/{} byte), thử lại", got, total));
    // The only length check left when the server announced none.
    if (got < smallest_package)
        return std::unexpected(std::string("File tải về quá nhỏ, có thể link hỏng"));
    return {};
}

// Nothing of the package is used before its signed manifest vouches for it.
std::expected<void, std::string> verify_package(const std::string& url, const fs::path& package, const std::string& offered)
{
    HttpsRequest request;
    request.url = url + ".sig";
    request.limit = signature_limit;
    request.max_body = signature_file_limit;
    request.too_large_text = "Chữ ký bản cập nhật không hợp lệ, không cài";
    auto response = https_get(request);
    if (!response)
        return std::unexpected(fmt::format("Không tải được chữ ký bản cập nhật ({}), thử lại", response.error()));
    if (response->head.status < 200 || response->head.status > 299)
        return std::unexpected(fmt::format("Không tải được chữ ký bản cập nhật (Server trả lỗi {}), thử lại", response->head.status));
    auto manifest = read_signed_manifest(response->body, update_public_key_hex());
    if (!manifest)
        return std::unexpected(manifest.error());
    // A valid signature is not enough: the manifest must name exactly the version that was
    // offered, and that must be newer than the running one. With 1.4 running and 1.5 offered, a
    // correctly signed 1.3 is refused.
    if (offered.empty() || manifest->version != offered || !is_newer_version(manifest->version, app_version))
        return std::unexpected(fmt::format("Chữ ký dành cho bản {}, không phải bản mới được báo, không cài", manifest->version));
    auto digest = file_sha256(package);
    if (!digest)
        return std::unexpected(digest.error());
    // Plain text comparison works because both sides are lower-case hex: read_signed_manifest
    // lowers its digest and file_sha256 writes it so.
    if (*digest != manifest->sha256)
        return std::unexpected(std::string("File tải về không khớp chữ ký, không cài"));
    return {};
}

struct Prepared {
    fs::path work_dir;
    fs::path package_root;
};

std::expected<Prepared, std::string> download_and_unpack(const std::string& url, const std::string& offered,
                                                        const std::string& exe_name)
{
    auto work = fresh_work_dir();
    if (!work)
        return std::unexpected(work.error());
    fs::path package = *work / "Fernwick.zip";
    if (auto downloaded = download_package(url, package); !downloaded)
        return std::unexpected(downloaded.error());
    if (auto verified = verify_package(url, package, offered); !verified)
        return std::unexpected(verified.error());
    Json extract = Json::object();
    extract["step"] = "extract";
    emit_progress(std::move(extract));
    fs::path unpacked = *work / "x";
    if (auto done = unpack_package(package, unpacked, update_unpacked_limit()); !done)
        return std::unexpected(done.error());
    auto root = find_package_root(unpacked, exe_name);
    if (!root)
        return std::unexpected(fmt::format("File cập nhật không đúng (không thấy {})", exe_name));
    std::error_code ignored;
    fs::remove(package, ignored);
    return Prepared { *work, *root };
}

// The system can give a pid to a new process, so the pid goes to the script together with its
// start time. 0 means the time could not be read.
std::uint64_t own_start_ticks()
{
    auto stat = read_whole_file("/proc/self/stat");
    if (!stat)
        return 0;
    return parse_start_ticks(*stat).value_or(0);
}

std::string confirm_detail(bool game_open)
{
    std::string detail = "App tự tải, tự giải nén đè lên bản cũ rồi tự mở lại. Dữ liệu, cài đặt giữ nguyên.";
    if (game_open)
        detail = "ĐANG MỞ GAME: cập nhật sẽ tắt game và lõi, live mất hình/tiếng khoảng 1–2 phút.\n" + detail;
    return detail;
}

}

asio::awaitable<Json> install_update(App* app)
{
    // Lives in the coroutine until it returns, across the dialog and the download, so a second
    // call meanwhile gets the refusal below.
    auto claim = UpdateClaim::take();
    if (!claim)
        co_return refusal("Đang cập nhật rồi");
    Json last = settings_get("updLast");
    std::string url = text_member(last, "url");
    bool has_latest = last.is_object() && last.contains("latest") && last["latest"].is_string();
    std::string latest = text_member(last, "latest");
    if (url.empty() || !same_update_host(url))
        co_return refusal("Không có link tải bản mới, nhắn Zalo shop");
    Installation place = own_installation();
    if (games_is_link(place.folder))
        co_return refusal("Máy shop (games là lối tắt về code), không tự cập nhật");
    // Without a key nothing could be verified: the user is told before being asked.
    if (!is_public_key_text(update_public_key_hex()))
        co_return refusal(std::string(no_key_text));
    Json games = co_await game_status();
    auto windows = games.find("electron");
    // Only a non-empty object under "electron" counts as an open game; it adds the warning to the
    // dialog.
    bool game_open = windows != games.end() && windows->is_object() && !windows->empty();
    // Named first: g++ 12 destroys a non-trivial temporary of a co_await expression twice.
    std::string question = fmt::format("Cập nhật lên bản {}?", has_latest ? latest : "mới");
    std::string detail = confirm_detail(game_open);
    bool confirmed = co_await show_confirm_dialog(std::move(question), std::move(detail), game_open);
    if (!confirmed) {
        Json result = Json::object();
        result["ok"] = false;
        result["cancelled"] = true;
        co_return result;
    }

    // Without a known folder the script would copy to, and stop programs under, the root.
    if (place.folder.empty() || place.folder == place.folder.root_path())
        co_return failure("Không xác định được thư mục cài đặt của app");
    // Captures by reference: url, latest and place stay in the coroutine's frame while it waits
    // for run_blocking.
    auto prepare = [&] { return download_and_unpack(url, latest, place.exe_name); };
    auto prepared = co_await run_blocking(prepare);
    if (!prepared)
        co_return failure(prepared.error());

    Json restart = Json::object();
    restart["step"] = "restart";
    emit_progress(std::move(restart));
    append_app_log(fmt::format("[Cập nhật] Đã tải + giải nén bản {}, tắt app để chép đè", latest));

    auto script = write_update_script(prepared->work_dir);
    if (!script)
        co_return failure(script.error());
    UpdateScriptValues values {
        prepared->package_root, place.folder, place.exe_name, prepared->work_dir / "update.log",
        static_cast<int>(::getpid()), own_start_ticks(), prepared->work_dir,
    };
    if (auto launched = launch_update_script(*script, values); !launched)
        co_return failure(launched.error());
    // Only after the launch has succeeded. Earlier, a failed launch would leave the slot taken and
    // block every further try until a restart.
    claim->keep();
    if (app && app->quit_for_update)
        app->quit_for_update();
    Json result = Json::object();
    result["ok"] = true;
    co_return result;
}
