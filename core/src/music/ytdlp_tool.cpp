/*
 * Finds a usable yt-dlp or downloads one into the tool folder. ensure_ytdlp waits for its turn,
 * looks for an existing program, and otherwise has the blocking pool fetch the file under a
 * temporary name, compare its SHA-256 with the published list, make it runnable and rename it.
 * Progress and outcome go into the tool status under the store lock, and the sink is called after
 * the lock is released. A failure comes back as a text, is kept in the status and leaves the
 * tool's final name untouched.
 */
#include "music/ytdlp_tool.hpp"

#include "base/task.hpp"
#include "music/music_settings.hpp"
#include "platform/process.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 1 MiB; a shorter body is not accepted as the tool, even with a 2xx status.
constexpr std::uint64_t smallest_tool = 1'048'576;

// One fetch at a time in the whole process, whatever the store.
class FetchTurn {
public:
    // The channel has room for one message: the first send fills it and goes on at once, the next
    // waits until the holder's destructor takes the message out.
    static boost::asio::awaitable<FetchTurn> take()
    {
        boost::system::error_code ec;
        co_await gate().async_send(boost::system::error_code {}, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return FetchTurn {};
    }
    // The moved-from turn must let go, or both destructors would empty the channel and two fetches
    // could run together.
    FetchTurn(FetchTurn&& other) noexcept
        : held_(std::exchange(other.held_, false))
    {
    }
    ~FetchTurn()
    {
        if (held_)
            gate().try_receive([](boost::system::error_code) { });
    }

private:
    FetchTurn() = default;
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    static Gate& gate()
    {
        static Gate channel(core_runtime().get_executor(), 1);
        return channel;
    }
    bool held_ = true;
};

// Shared between fetch_tool and write_body through libcurl's user pointer. fetch_tool fills it by
// position, so the order of the fields matters.
struct FetchProgress {
    MusicStore* store = nullptr;
    int fd = -1;
    std::uint64_t received = 0;
    // Stays 0 when the server names no length; no percentage is reported then.
    std::uint64_t announced = 0;
    std::uint64_t limit = 0;
    Clock::time_point last_update {};
    // An errno value, 0 for none. EFBIG also marks a body over `limit`.
    int write_error = 0;
    CURL* curl = nullptr;
    bool length_read = false;
};

// libcurl ends the transfer when fewer bytes are reported than it handed over, so returning 0 is
// how this function stops it.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& progress = *static_cast<FetchProgress*>(user);
    std::size_t length = size * count;
    if (!progress.length_read) {
        progress.length_read = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(progress.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
            progress.announced = static_cast<std::uint64_t>(announced);
    }
    progress.received += length;
    // Tested before the write, so the chunk that crosses the limit never reaches the disk. A body
    // of exactly `limit` bytes passes.
    if (progress.received > progress.limit) {
        progress.write_error = EFBIG;
        return 0;
    }
    for (std::size_t done = 0; done < length;) {
        auto written = ::write(progress.fd, data + done, length - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            progress.write_error = errno;
            return 0;
        }
        done += static_cast<std::size_t>(written);
    }
    auto now = Clock::now();
    // At most one report per 400 ms, to spare the lock and the sink. 5'000'000 of 20'000'000 bytes
    // give 25.
    if (progress.announced != 0 && now - progress.last_update > std::chrono::milliseconds(400)) {
        progress.last_update = now;
        {
            std::lock_guard guard(progress.store->lock);
            progress.store->state.tool.pct = static_cast<std::int64_t>(progress.received * 100 / progress.announced);
        }
        progress.store->send(MusicEvent::change());
    }
    return length;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& body = *static_cast<std::string*>(user);
    // Caps the list at 1 MiB in memory; a longer one aborts the transfer, and the caller gets no
    // digest.
    if (body.size() + size * count > 1'048'576)
        return 0;
    body.append(data, size * count);
    return size * count;
}

// Redirects stay on the scheme of the configured address (plain http only for local test servers).
void restrict_protocols(CURL* curl, const std::string& address)
{
    const char* allowed = address.starts_with("http://") ? "http,https" : "https";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
}

// Ends the handle on every way out; libcurl accepts null here. A copy would free the handle twice,
// so it stays a local.
struct CurlHandle {
    CURL* value = curl_easy_init();
    ~CurlHandle() { curl_easy_cleanup(value); }
};

// Downloads the tool into the open temporary file. The reason text on failure.
std::expected<void, std::string> fetch_tool(MusicStore& store, int fd)
{
    auto const& settings = store.settings;
    auto address = settings.release_base + ytdlp_release_path;
    CurlHandle curl;
    if (!curl.value)
        return std::unexpected(std::string("http dl"));
    FetchProgress progress { &store, fd, 0, 0, settings.tool_size_limit, Clock::now(), 0, curl.value, false };
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.value, CURLOPT_URL, address.c_str());
    restrict_protocols(curl.value, address);
    curl_easy_setopt(curl.value, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.value, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.value, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.fetch_limit.count()));
    // Keeps libcurl from using signals for timeouts, which a program with several threads needs.
    curl_easy_setopt(curl.value, CURLOPT_NOSIGNAL, 1L);
    // The star turns proxies off for all hosts, those from the environment included.
    curl_easy_setopt(curl.value, CURLOPT_NOPROXY, "*");
    // Refuses early when the announced length is too large; write_body enforces the same limit
    // when none is announced.
    curl_easy_setopt(curl.value, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.tool_size_limit));
    curl_easy_setopt(curl.value, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl.value, CURLOPT_WRITEDATA, &progress);
    curl_easy_setopt(curl.value, CURLOPT_ERRORBUFFER, error_buffer);
    // The body is only kept for 2xx answers; others are judged by their status.
    curl_easy_setopt(curl.value, CURLOPT_FAILONERROR, 0L);
    auto result = curl_easy_perform(curl.value);
    long status = 0;
    curl_easy_getinfo(curl.value, CURLINFO_RESPONSE_CODE, &status);
    // The order picks the most telling reason. libcurl reports a stopped write only in general
    // terms, so the stored error goes first; status 0 means no answer came; a 404 gives "HTTP
    // 404"; last comes a 2xx answer that broke off.
    if (result != CURLE_OK && progress.write_error)
        return std::unexpected(progress.write_error == EFBIG ? std::string("file tải về không đúng") : std::string(std::strerror(progress.write_error)));
    if (result != CURLE_OK && status == 0)
        return std::unexpected(std::string(*error_buffer ? error_buffer : curl_easy_strerror(result)));
    if (status < 200 || status > 299)
        return std::unexpected(fmt::format("HTTP {}", status));
    if (result != CURLE_OK)
        return std::unexpected(std::string(*error_buffer ? error_buffer : curl_easy_strerror(result)));
    if (progress.received < smallest_tool)
        return std::unexpected(std::string("file tải về không đúng"));
    return {};
}

// Every failure gives nothing, which fetch_and_install treats like a wrong digest.
std::optional<std::string> fetch_published_digest(const MusicSettings& settings)
{
    auto address = settings.release_base + ytdlp_digest_path;
    CurlHandle curl;
    if (!curl.value)
        return std::nullopt;
    std::string body;
    curl_easy_setopt(curl.value, CURLOPT_URL, address.c_str());
    restrict_protocols(curl.value, address);
    curl_easy_setopt(curl.value, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.value, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.value, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.fetch_limit.count()));
    curl_easy_setopt(curl.value, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.value, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.value, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.value, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.value, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl.value) != CURLE_OK)
        return std::nullopt;
    return digest_for(body, "yt-dlp");
}

// Reads the file back from disk, so the digest covers what was really stored and not what was
// received.
std::optional<std::string> file_sha256(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually falls short and ends the loop, yet its bytes count: 70000 bytes
        // are hashed as 65536 and then 4464.
        if (in.gcount() > 0)
            EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // Two lower-case digits per byte, the form digest_for returns, so that the two can be compared
    // as plain text.
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Steps that touch the network and the disk, on the blocking pool. The reason text on failure.
std::expected<void, std::string> fetch_and_install(MusicStore& store, const fs::path& tool, const fs::path& temporary)
{
    std::error_code ec;
    fs::create_directories(store.bin_dir, ec);
    // Leftovers of an earlier try are cut to nothing, and a link under this name makes the open
    // fail instead of being written through. The file is not executable until its digest has
    // matched.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    auto fetched = fetch_tool(store, fd);
    // fsync and close run even after a failed fetch, but their errors never replace the first
    // reason.
    if (::fsync(fd) != 0 && fetched)
        fetched = std::unexpected(std::string(std::strerror(errno)));
    if (::close(fd) != 0 && fetched)
        fetched = std::unexpected(std::string(std::strerror(errno)));
    if (!fetched)
        return fetched;
    auto published = fetch_published_digest(store.settings);
    auto actual = file_sha256(temporary);
    // A missing digest on either side counts as a mismatch: without the published list nothing is
    // installed.
    if (!published || !actual || *published != *actual)
        return std::unexpected(std::string("file tải về không đúng"));
    // Runnable before it gets its final name, so nobody ever finds a half-made tool there.
    if (::chmod(temporary.c_str(), 0755) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    // Both names are in the same folder, so the rename replaces an older tool in one step.
    fs::rename(temporary, tool, ec);
    if (ec)
        return std::unexpected(ec.message());
    return {};
}

} // namespace

// Expects lines of 64 hex digits, a blank and a name, and returns the digest in lower case. The
// whole name must match: asking for "yt-dlp" passes over "yt-dlp.exe".
std::optional<std::string> digest_for(std::string_view sums, std::string_view file_name)
{
    std::size_t start = 0;
    while (start < sums.size()) {
        auto end = sums.find('\n', start);
        if (end == std::string_view::npos)
            end = sums.size();
        auto line = sums.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto blank = line.find(' ');
        // The first blank must stand right after 64 characters; other lines, blank ones included,
        // are skipped.
        if (blank != 64)
            continue;
        auto name = line.substr(blank);
        // Drops the second blank or the star that checksum lists put before the name.
        while (!name.empty() && (name.front() == ' ' || name.front() == '*'))
            name.remove_prefix(1);
        if (name != file_name)
            continue;
        std::string digest;
        for (char c : line.substr(0, 64)) {
            char lowered = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
            // A bad digit in the matching line ends the search with nothing; later lines are not
            // tried.
            if (!((lowered >= '0' && lowered <= '9') || (lowered >= 'a' && lowered <= 'f')))
                return std::nullopt;
            digest += lowered;
        }
        return digest;
    }
    return std::nullopt;
}

// The tool folder's own copy wins, but only as a regular file, not a link. The system program must
// have an absolute path, so an empty or relative setting is never looked up from the working
// folder.
std::optional<fs::path> find_ytdlp(const MusicStore& store)
{
    auto own = store_tool_path(store);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(own, ec)) && is_executable_file(own))
        return own;
    auto const& system = store.settings.system_ytdlp;
    if (system.is_absolute() && is_executable_file(system))
        return system;
    return std::nullopt;
}

// The turn is held until the coroutine ends. Searching after taking it means that a caller who
// waited out another's download of the same tool finds it and fetches nothing. The lock is never
// held across a co_await.
boost::asio::awaitable<std::expected<fs::path, std::string>> ensure_ytdlp(std::shared_ptr<MusicStore> store)
{
    auto turn = co_await FetchTurn::take();
    if (auto found = find_ytdlp(*store)) {
        std::lock_guard guard(store->lock);
        store->state.tool = ToolStatus { "ready", 0, "" };
        co_return *found;
    }
    {
        std::lock_guard guard(store->lock);
        store->state.tool = ToolStatus { "downloading", 0, "" };
    }
    store->send(MusicEvent::change());
    store->send(MusicEvent::log("info", "Đang tải công cụ YouTube (yt-dlp) lần đầu…"));

    auto tool = store_tool_path(*store);
    auto temporary = fs::path(tool.string() + ".tmp");
    // The lambda borrows locals of this coroutine, which stay alive because it waits here for the
    // result.
    auto installed = co_await run_blocking([&] { return fetch_and_install(*store, tool, temporary); });
    if (installed) {
        {
            std::lock_guard guard(store->lock);
            store->state.tool = ToolStatus { "ready", 100, "" };
        }
        store->send(MusicEvent::log("ok", "Đã tải xong công cụ YouTube."));
        store->send(MusicEvent::change());
        co_return tool;
    }
    std::error_code ec;
    // Best effort: a leftover would be truncated by the next try.
    fs::remove(temporary, ec);
    auto message = "Không tải được công cụ YouTube (" + installed.error() + "). Kiểm tra mạng rồi bấm Thử lại.";
    {
        std::lock_guard guard(store->lock);
        // Stays until music_retry or another call of this function replaces it.
        store->state.tool = ToolStatus { "error", 0, message };
    }
    store->send(MusicEvent::change());
    co_return std::unexpected(message);
}
