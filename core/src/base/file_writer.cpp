#include "base/file_writer.hpp"

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::error_code rename_for_real(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// The rename step that tests put in place; none in production, where a write costs one
// load of it and takes no lock. Every step once put in place stays alive until the process
// ends, so a write that took one just before it was swapped still finds it whole.
std::atomic<const RenameFunction*> test_rename_step { nullptr };

std::error_code rename_file(const fs::path& from, const fs::path& to)
{
    if (auto const* rename = test_rename_step.load(std::memory_order_acquire))
        return (*rename)(from, to);
    return rename_for_real(from, to);
}

std::string error_text(const fs::path& path, int error)
{
    return fmt::format("{}: {}", path.string(), std::strerror(error));
}

// Writes all of `content` to `fd`, makes it durable and closes `fd` in every case.
std::expected<void, std::string> write_and_close(int fd, const fs::path& path, std::string_view content)
{
    while (!content.empty()) {
        auto written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            auto error = error_text(path, errno);
            ::close(fd);
            return std::unexpected(error);
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    // Without this a crash soon after the rename can leave the new name on an empty file.
    if (::fsync(fd) != 0) {
        auto error = error_text(path, errno);
        ::close(fd);
        return std::unexpected(error);
    }
    if (::close(fd) != 0)
        return std::unexpected(error_text(path, errno));
    return {};
}

int open_for_writing(const fs::path& path, int flags, std::optional<fs::perms> mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode ? static_cast<mode_t>(*mode) : 0644);
    // Exactly the mode asked for (a key's owner-only one), also on a file that was there
    // before. The content still goes in when it cannot be set (an emptied file would lose
    // more), but somebody must hear that the file is more open than it should be.
    if (fd >= 0 && mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0)
        log_line("warn", fmt::format("[Lưu file] Không đặt được quyền riêng cho {}: {}", path.string(), std::strerror(errno)));
    return fd;
}

// A temporary file beside the target that no other write uses: its name carries a
// random part and it is created exclusively.
std::expected<fs::path, std::string> write_temporary(const fs::path& path, std::string_view content, std::optional<fs::perms> mode)
{
    std::string name = path.has_filename() && path.filename() != ".." ? to_valid_utf8(path.filename().string()) : "file";
    for (int attempt = 0;; ++attempt) {
        auto temporary = path.parent_path() / fmt::format("{}.{:08x}.tmp", name, secure_random_u32());
        int fd = open_for_writing(temporary, O_EXCL, mode);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 3)
                continue;
            return std::unexpected(error_text(temporary, errno));
        }
        if (auto written = write_and_close(fd, temporary, content); !written) {
            std::error_code ignored;
            fs::remove(temporary, ignored); // every write has its own name, so a leftover would stay for good
            return std::unexpected(written.error());
        }
        return temporary;
    }
}

// The name of a temporary of write_temporary: "<target>.<8 hex digits>.tmp".
bool is_own_temporary_name(std::string_view name)
{
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t digits = 8;
    if (name.size() < digits + 2 + suffix.size() || !name.ends_with(suffix))
        return false;
    auto stem = name.substr(0, name.size() - suffix.size());
    auto random = stem.substr(stem.size() - digits);
    return stem[stem.size() - digits - 1] == '.'
        && random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A temporary that has not been renamed for a minute belongs to a write that died with
// its process (a kill between the write and the rename); a live write takes milliseconds.
constexpr auto stale_temporary_age = std::chrono::minutes(1);

void remove_stale_temporaries(const fs::path& folder)
{
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (!is_own_temporary_name(entry->path().filename().string()))
            continue;
        std::error_code ignored;
        if (!entry->is_regular_file(ignored) || entry->is_symlink(ignored))
            continue;
        auto changed = fs::last_write_time(entry->path(), ignored);
        if (!ignored && now - changed > stale_temporary_age)
            fs::remove(entry->path(), ignored);
    }
}

// Leftovers come only from a process that was killed, so a folder is looked through at
// its first write and then at most once a stale age, not on every write.
void sweep_folder_now_and_then(const fs::path& folder)
{
    static std::mutex lock;
    static std::map<std::string, std::chrono::steady_clock::time_point> last_sweep;
    auto where = folder.empty() ? fs::path(".") : folder;
    auto key = where.lexically_normal().string();
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock);
        auto [found, first] = last_sweep.try_emplace(key, now);
        if (!first && now - found->second < stale_temporary_age)
            return;
        found->second = now;
    }
    remove_stale_temporaries(where);
}

std::expected<void, std::string> write_in_place(const fs::path& path, std::string_view content, std::optional<fs::perms> mode)
{
    int fd = open_for_writing(path, O_TRUNC, mode);
    if (fd < 0)
        return std::unexpected(error_text(path, errno));
    return write_and_close(fd, path, content);
}

// Failures after which no rename over this target can ever work, while writing into
// the file itself still may: the target is a mount point (a file bind-mounted into a
// container), or the folder refuses to replace its entries (a sticky folder holding
// another user's file). Any other failure leaves the target as it was.
bool rename_cannot_work(std::error_code error)
{
    return error == std::errc::device_or_resource_busy || error == std::errc::cross_device_link
        || error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// Paths equal element by element; letter case counts. Both slashes separate.
std::string path_key(const fs::path& path)
{
    std::string text = path.string();
    for (auto& c : text)
        if (c == '\\')
            c = '/';
    fs::path normal(text);
    std::string key;
    bool absolute = !text.empty() && text.front() == '/';
    for (auto const& element : normal) {
        auto part = element.string();
        if (part.empty() || part == "." || part == "/")
            continue;
        key += '/';
        key += part;
    }
    return (absolute ? "A" : "R") + key;
}

using WriteOutcome = std::promise<std::expected<void, std::string>>;

struct WriteRequest {
    fs::path path;
    std::string content;
    // Those waiting for this path's write: a later content of the same batch takes
    // them over, as it is what they then find on the disk.
    std::vector<std::shared_ptr<WriteOutcome>> waiting;
};
struct FlushRequest {
    std::shared_ptr<std::promise<void>> reply;
};
using WriterRequest = std::variant<WriteRequest, FlushRequest>;

class WriterChannel {
public:
    void send(WriterRequest request)
    {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(request));
        }
        ready_.notify_one();
    }

    // Blocks for the first request, then takes everything already waiting.
    std::deque<WriterRequest> receive_batch()
    {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return !queue_.empty(); });
        return std::exchange(queue_, {});
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<WriterRequest> queue_;
};

void run_writer_thread(WriterChannel& channel)
{
    for (;;) {
        auto requests = channel.receive_batch();
        std::map<std::string, WriteRequest> pending;
        std::vector<std::shared_ptr<std::promise<void>>> replies;
        for (auto& request : requests) {
            if (auto* write = std::get_if<WriteRequest>(&request)) {
                auto key = path_key(write->path);
                if (auto found = pending.find(key); found != pending.end()) {
                    found->second.content = std::move(write->content);
                    for (auto& waiter : write->waiting)
                        found->second.waiting.push_back(std::move(waiter));
                } else {
                    pending.emplace(std::move(key), std::move(*write));
                }
            } else {
                replies.push_back(std::get<FlushRequest>(request).reply);
            }
        }
        for (auto& [key, write] : pending) {
            // A waiter tells of a failure in its own words; nobody else would hear of it.
            if (write.waiting.empty()) {
                (void)write_file_logged(write.path, write.content); // it logs its own failure
                continue;
            }
            auto written = write_file_atomic(write.path, write.content);
            for (auto& waiter : write.waiting)
                waiter->set_value(written);
        }
        for (auto& reply : replies)
            reply->set_value();
    }
}

WriterChannel& writer()
{
    static WriterChannel* channel = [] {
        auto* made = new WriterChannel; // lives for the whole process, like its thread
        std::thread thread([made] { run_writer_thread(*made); });
        pthread_setname_np(thread.native_handle(), "fw-writer");
        thread.detach();
        return made;
    }();
    return *channel;
}

} // namespace

void start_file_writer()
{
    (void)writer();
}

void set_rename_function_for_tests(RenameFunction rename)
{
    // Only tests come here: the lock orders their swaps, never a write.
    static std::mutex lock;
    static auto* kept = new std::vector<std::unique_ptr<const RenameFunction>>; // see test_rename_step
    const RenameFunction* step = nullptr;
    if (rename) {
        std::lock_guard guard(lock);
        kept->push_back(std::make_unique<const RenameFunction>(std::move(rename)));
        step = kept->back().get();
    }
    test_rename_step.store(step, std::memory_order_release);
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view content, std::optional<fs::perms> mode)
{
    std::error_code ec;
    if (path.has_parent_path() && !path.parent_path().empty())
        fs::create_directories(path.parent_path(), ec);

    sweep_folder_now_and_then(path.parent_path());
    auto temporary = write_temporary(path, content, mode);
    if (!temporary)
        return std::unexpected(temporary.error());
    auto renamed = rename_file(*temporary, path);
    if (!renamed)
        return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(15)); // a reader may let go of the target
    renamed = rename_file(*temporary, path);
    if (!renamed)
        return {};
    fs::remove(*temporary, ec);
    if (!rename_cannot_work(renamed))
        return std::unexpected(fmt::format("{}: {}", path.string(), renamed.message()));
    log_line("warn", fmt::format("[Lưu file] Không thay được {} bằng tệp mới ({}), ghi đè thẳng vào tệp", path.string(), renamed.message()));
    return write_in_place(path, content, mode);
}

std::expected<void, std::string> write_file_logged(const fs::path& path, std::string_view content, std::optional<fs::perms> mode)
{
    auto written = write_file_atomic(path, content, mode);
    if (!written)
        log_line("warn", fmt::format("[Lưu file] Không ghi được {}: {}", path.string(), written.error()));
    return written;
}

void queue_file_write(fs::path path, std::string content)
{
    writer().send(WriteRequest { std::move(path), std::move(content), {} });
}

std::expected<void, std::string> write_file_in_turn(fs::path path, std::string content)
{
    auto outcome = std::make_shared<WriteOutcome>();
    auto written = outcome->get_future();
    writer().send(WriteRequest { std::move(path), std::move(content), { std::move(outcome) } });
    return written.get();
}

bool flush_file_writer(std::chrono::milliseconds limit)
{
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    writer().send(FlushRequest { reply });
    if (answered.wait_for(limit) == std::future_status::ready)
        return true;
    log_line("warn", fmt::format("[Lưu file] Sau {} ms vẫn chưa ghi xong các tệp đang chờ", limit.count()));
    return false;
}
