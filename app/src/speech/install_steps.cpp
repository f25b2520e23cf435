/*
 * Runs outside commands for the installers and obtains a usable uv. Both command runners resolve
 * the program on PATH, spawn it with its output on a pipe and poll for its exit, but an install
 * step streams lines to the engine's log without a time limit, while a probe collects the output
 * and kills the tool at its limit. find_uv probes known places for a working uv. download_uv
 * fetches the archive, checks its digest, unpacks the one member in memory and renames it into
 * place, in that order.
 */
#include "speech/install_steps.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "platform/spawn_child.hpp"
#include "speech/engine_paths.hpp"
#include "speech/speech_state.hpp"
#include "speech/web_fetch.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The uv release the installers use; the archive must have exactly this digest.
constexpr const char* uv_version = "0.13.0";
constexpr const char* uv_sha256 = "1468ebd5a5541121837c5a2817b9972ba6090fa6caa3d142620850a47fb75154";
constexpr std::size_t uv_archive_cap = 100 * 1024 * 1024;
// Bounds the unpacked bytes separately, since a small compressed archive can expand far beyond its
// own size.
constexpr std::size_t uv_binary_cap = 200 * 1024 * 1024;
constexpr const char* uv_unreachable = "Không tải được uv (không kết nối được máy chủ tải về), kiểm tra mạng rồi thử lại";
// A line longer than this reaches the log in parts.
constexpr std::size_t longest_line = 16 * 1024;

asio::awaitable<void> pause(std::chrono::milliseconds length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// A bare name is looked up on PATH, as a shell would.
fs::path resolve_program(const std::string& program)
{
    // A name with a slash is already a path, so PATH is not consulted and the name is returned
    // unchanged.
    if (program.find('/') != std::string::npos)
        return program;
    auto path = environment::search_path();
    if (!path)
        return program;
    std::string_view rest = *path;
    for (;;) {
        auto colon = rest.find(':');
        auto folder = rest.substr(0, colon);
        // An empty PATH entry means the current folder: with ":/usr/bin", "uv" is tried as ./uv
        // and then as /usr/bin/uv.
        auto candidate = fs::path(folder.empty() ? "." : std::string(folder)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    // Found nowhere: the bare name goes back unchanged, and it is left to spawn_child to report
    // what comes of it.
    return program;
}

std::string last_component(const std::string& program)
{
    return fs::path(program).filename().string();
}

// Reads the pipe to its end; each line goes to the log with invalid UTF-8 replaced.
void pump_lines(int fd, InstallLog engine)
{
    std::string pending;
    std::array<char, 8192> buffer;
    auto push = [engine](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto text = valid_utf8(line);
        engine == InstallLog::omni ? omni_log_push(text) : vieneu_log_push(text);
    };
    for (;;) {
        // A read interrupted by a signal is repeated; zero (each writer has closed the pipe) or
        // another error ends the loop.
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            push(std::string_view(pending).substr(start, end - start));
        // What stays is an unfinished line, to be joined with the next read: after "ab\ncd" the
        // log has "ab" and pending holds "cd".
        pending.erase(0, start);
        // Output that never sends a newline would otherwise grow in memory without bound. The test
        // follows the append, so one part can be up to 24 KiB: 16 KiB kept from before plus one 8
        // KiB read.
        if (pending.size() > longest_line) {
            push(pending);
            pending.clear();
        }
    }
    // The last line may come without a newline; without this it would be lost.
    if (!pending.empty())
        push(pending);
    ::close(fd);
}

// Looks at the exit record every 20 ms and suspends in between, so the executor's thread stays
// free for other work.
asio::awaitable<void> wait_for_exit(const ChildExit& exit)
{
    while (!exit.ended)
        co_await pause(20ms);
}

fs::path engine_folder(InstallLog engine)
{
    return engine == InstallLog::omni ? omni_dir() : vieneu_dir();
}

}

asio::awaitable<std::expected<void, std::string>> run_install_step(InstallLog engine, std::string program,
                                                                   std::vector<std::string> args, EnvAdditions env)
{
    ChildCommand command { .program = resolve_program(program), .args = std::move(args), .folder = engine_folder(engine),
                           .environment = environment_with(env), .capture_output = true, .die_with_parent = false };
    auto started = spawn_child(command);
    if (!started)
        co_return std::unexpected(started.error());
    int fd = started->output;
    auto pump = [fd, engine] { pump_lines(fd, engine); };
    // The pipe is read to its end before the exit is awaited: a child blocked on a full pipe would
    // never exit. The reads block, hence run_blocking. When this returns, the whole output is
    // already in the log.
    co_await run_blocking(std::move(pump));
    co_await wait_for_exit(*started->child.exit);
    int code = started->child.exit->code;
    // Only the file name of the program is shown: "/opt/x/bin/uv" ending with code 2 gives "uv
    // thoát mã 2".
    if (code != 0)
        co_return std::unexpected(fmt::format("{} thoát mã {}", last_component(program), code));
    co_return std::expected<void, std::string> {};
}

asio::awaitable<ProbeResult> run_probe(std::string program, std::vector<std::string> args, std::chrono::milliseconds limit)
{
    // A tool that cannot be spawned returns these defaults (ended false, code -1), so callers need
    // test only ended and code.
    ProbeResult result;
    ChildCommand command { .program = resolve_program(program), .args = std::move(args), .folder = fs::current_path(),
                           .environment = environment_with({}), .capture_output = true };
    auto started = spawn_child(command);
    if (!started)
        co_return result;
    auto exit = started->child.exit;
    // Read while the tool runs, so a full pipe cannot hold it up.
    auto output = std::make_shared<std::string>();
    std::thread reader([fd = started->output, output] {
        std::array<char, 4096> buffer;
        for (;;) {
            ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            // Reading goes on after the cap and drops the bytes, because a tool whose pipe is no
            // longer read would block. The size is tested before the append, so the result can
            // pass 1 MiB by less than one 4 KiB buffer.
            if (output->size() < 1024 * 1024)
                output->append(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit->ended && std::chrono::steady_clock::now() < deadline)
        co_await pause(20ms);
    if (!exit->ended) {
        // Killed at its limit and reaped, so no probe outlives its turn.
        end_child_group(started->child.pid);
        co_await wait_for_exit(*exit);
    } else {
        // Set only for a tool that ended by itself. A killed one keeps ended false and code -1,
        // though what it printed is still returned.
        result.ended = true;
        result.code = exit->code;
    }
    // A joinable std::thread must be joined before it is destroyed, or the program terminates. The
    // join can block, so it runs off the executor.
    co_await run_blocking([&reader] { reader.join(); });
    // The string has no lock; it may be taken only now that the joined reader can no longer write
    // to it.
    result.output = std::move(*output);
    co_return result;
}

asio::awaitable<std::optional<std::string>> find_uv()
{
    std::string home_text = environment::home().value_or("");
    // Order is preference: the copy download_uv leaves in the VieNeu folder, then PATH, then two
    // folders under home.
    std::vector<std::string> candidates {
        (vieneu_dir() / "bin" / "uv").string(),
        "uv",
        home_text + "/.local/bin/uv",
        home_text + "/.cargo/bin/uv",
    };
    auto limit = environment::tool_probe_limit();
    for (const auto& candidate : candidates) {
        std::vector<std::string> args { "--version" };
        auto probe = co_await run_probe(candidate, std::move(args), limit);
        // A candidate must really run and exit with 0; a file of that name is not enough. Probes
        // run one after another, so four hanging candidates take four times the limit.
        if (probe.ended && probe.code == 0)
            co_return candidate;
    }
    co_return std::nullopt;
}

// Gives 64 lowercase digits for the 32 digest bytes. The width of two keeps leading zeros (10
// becomes "0a"), which the exact text comparison in download_uv depends on.
std::string sha256_hex(const std::string& bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Only a regular file named uv at the top or one folder down is taken; nothing
// else of the archive reaches the disk, so its paths cannot point anywhere.
std::optional<std::string> uv_from_archive(const std::string& archive)
{
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
        return std::nullopt;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        auto slash = name.find('/');
        bool top = name == "uv";
        // Splits at the first slash: "uv-x/uv" matches, "a/b/uv" does not because "b/uv" remains,
        // and "/uv" and "../uv" are refused.
        bool one_down = slash != std::string_view::npos && name.substr(slash + 1) == "uv" && slash > 0
            && name.substr(0, slash) != "..";
        if ((!top && !one_down) || archive_entry_filetype(entry) != AE_IFREG)
            continue;
        std::string bytes;
        std::array<char, 65536> buffer;
        for (;;) {
            // Reads the data of the current entry only: zero marks its end, and a negative value
            // is a read error that rejects the whole archive.
            auto got = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (got < 0)
                return std::nullopt;
            if (got == 0)
                break;
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
            if (bytes.size() > uv_binary_cap)
                return std::nullopt;
        }
        return bytes;
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> download_uv()
{
    auto folder = vieneu_dir() / "bin";
    auto target = folder / "uv";
    std::error_code ec;
    if (fs::exists(target, ec))
        co_return target.string();
    fs::create_directories(folder, ec);
    {
        auto& state = vieneu_state();
        std::lock_guard guard(state.lock);
        state.message = "Đang tải công cụ cài đặt (uv, ~20 MB)…";
    }
    auto url = fmt::format("{}/astral-sh/uv/releases/download/{}/uv-x86_64-unknown-linux-gnu.tar.gz",
                           environment::uv_release_base(), uv_version);
    // A digest given by the environment replaces the built-in one in the comparison below.
    auto pinned = environment::uv_sha256();
    auto reply = co_await web_get(url, {}, environment::uv_download_limit(), uv_archive_cap);
    if (!reply.error.empty()) {
        // The client's words are English ("Could not resolve host: github.com"); the
        // user reads what to do, the log keeps why.
        append_app_log(fmt::format("[Giọng đọc] Không tải được uv: {}", valid_utf8(reply.error)));
        co_return std::unexpected(std::string(uv_unreachable));
    }
    if (reply.status < 200 || reply.status > 299)
        co_return std::unexpected(fmt::format("Không tải được uv ({}), kiểm tra mạng", reply.status));
    // Checked before unpacking, so the archive reader sees only bytes with the expected digest.
    if (sha256_hex(reply.body) != pinned.value_or(std::string(uv_sha256)))
        co_return std::unexpected(std::string("Tệp uv tải về không đúng chữ ký SHA-256, đã bỏ"));
    auto binary = co_await run_blocking([&reply] { return uv_from_archive(reply.body); });
    if (!binary)
        co_return std::unexpected(std::string("Giải nén uv lỗi"));
    // Each installer writes its own temporary file, so two at once never meet.
    std::random_device random;
    auto temporary = folder / fmt::format("uv.{:08x}.part", random());
    // The lambda borrows locals by reference, which holds because this coroutine stays suspended,
    // with its frame alive, until the work is done.
    auto written = co_await run_blocking([&] {
        auto done = write_file_atomic(temporary, *binary);
        if (!done)
            return done;
        std::error_code move_error;
        fs::permissions(temporary, fs::perms(0755), move_error);
        // Renamed last, within one folder, so the final name appears in a single step with
        // complete contents. Writing straight to it would let another installer find half a file.
        fs::rename(temporary, target, move_error);
        if (move_error) {
            fs::remove(temporary, move_error);
            return std::expected<void, std::string>(std::unexpected(std::string("Giải nén uv lỗi")));
        }
        return std::expected<void, std::string> {};
    });
    if (!written)
        co_return std::unexpected(written.error());
    co_return target.string();
}
