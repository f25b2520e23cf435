#include "base/file_writer.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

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

RenameFunction& rename_function()
{
    static RenameFunction rename = rename_for_real;
    return rename;
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view content, std::optional<fs::perms> mode)
{
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, mode ? static_cast<mode_t>(*mode) : 0644);
    if (fd < 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    if (mode)
        (void)::fchmod(fd, static_cast<mode_t>(*mode));
    while (!content.empty()) {
        auto written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            auto error = fmt::format("{}: {}", path.string(), std::strerror(errno));
            ::close(fd);
            return std::unexpected(error);
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    if (::close(fd) != 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    return {};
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

struct WriteRequest {
    fs::path path;
    std::string content;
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
                if (auto found = pending.find(key); found != pending.end())
                    found->second.content = std::move(write->content);
                else
                    pending.emplace(std::move(key), std::move(*write));
            } else {
                replies.push_back(std::get<FlushRequest>(request).reply);
            }
        }
        for (auto& [key, write] : pending) {
            if (auto written = write_file_atomic(write.path, write.content); !written)
                log_line("warn", fmt::format("[Lưu file] Không ghi được {}: {}", write.path.string(), written.error()));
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

void set_rename_function_for_tests(RenameFunction rename)
{
    rename_function() = rename ? std::move(rename) : RenameFunction(rename_for_real);
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view content, std::optional<fs::perms> mode)
{
    std::error_code ec;
    if (path.has_parent_path() && !path.parent_path().empty())
        fs::create_directories(path.parent_path(), ec);

    std::string name = path.has_filename() && path.filename() != ".." ? to_valid_utf8(path.filename().string()) : "file";
    auto temporary = path.parent_path() / (name + ".tmp");
    if (auto written = write_whole(temporary, content, mode); !written)
        return written;
    if (!rename_function()(temporary, path))
        return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    if (!rename_function()(temporary, path))
        return {};
    fs::remove(temporary, ec);
    return write_whole(path, content, mode);
}

void queue_file_write(fs::path path, std::string content)
{
    writer().send(WriteRequest { std::move(path), std::move(content) });
}

void flush_file_writer(std::chrono::milliseconds limit)
{
    auto reply = std::make_shared<std::promise<void>>();
    auto answered = reply->get_future();
    writer().send(FlushRequest { reply });
    answered.wait_for(limit);
}
