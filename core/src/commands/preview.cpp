#include "commands/preview.hpp"

#include "base/file_reader.hpp"
#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "game/resume.hpp"
#include "lines/line_engine.hpp"
#include "lines/line_jobs.hpp"
#include "platform/browser.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace {

constexpr auto no_browser_text = "Không tìm thấy Chrome/Edge";
constexpr auto start_failed_text = "Không mở được trình duyệt";

// The browser each line started last in this run, so that opening again ends exactly that one.
struct PreviewHandles {
    std::mutex lock;
    std::map<std::uint32_t, std::shared_ptr<BrowserProcess>> by_line;
};

PreviewHandles& handles()
{
    static PreviewHandles* made = new PreviewHandles;
    return *made;
}

std::shared_ptr<BrowserProcess> take_handle(std::uint32_t line_id)
{
    std::lock_guard guard(handles().lock);
    auto found = handles().by_line.find(line_id);
    if (found == handles().by_line.end())
        return nullptr;
    auto handle = std::move(found->second);
    handles().by_line.erase(found);
    return handle;
}

void keep_handle(std::uint32_t line_id, std::shared_ptr<BrowserProcess> handle)
{
    std::shared_ptr<BrowserProcess> replaced; // goes after the lock
    std::lock_guard guard(handles().lock);
    replaced = std::exchange(handles().by_line[line_id], std::move(handle));
}

// application/x-www-form-urlencoded bytes.
std::string form_encode(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

struct PreviewPlan {
    std::uint32_t line_id = 0;
    std::vector<std::string> arguments;
    fs::path profile;
    fs::path pid_file;
    RpcReply reply;
};

Json preview_result(const char* error)
{
    Json result = Json::object();
    result["ok"] = error == nullptr;
    if (error)
        result["error"] = error;
    return result;
}

std::optional<std::uint32_t> previous_pid(const fs::path& pid_file)
{
    auto text = read_whole_file(pid_file);
    return text ? read_preview_pid_text(*text) : std::nullopt;
}

// The browser's profile is free once the browsers that held it have ended: the waits
// below end there, and the times are only their bounds.
constexpr auto profile_release_bound = std::chrono::milliseconds(180);
constexpr auto reopen_release_bound = std::chrono::milliseconds(300);
// A browser that fails to open ends within this time; one that runs on past it is open.
constexpr auto opening_bound = std::chrono::milliseconds(800);

// Ends the browser this line started last: by its handle in this run, else the process
// named in preview.pid, but only when that is still this user's browser of this profile.
// Then every other browser of the profile, and waits until they have all let it go.
asio::awaitable<void> end_previous_browser(const PreviewPlan& plan)
{
    auto handle = take_handle(plan.line_id);
    auto pid = previous_pid(plan.pid_file);
    auto profile = plan.profile;
    auto end = [handle, pid, profile] {
        auto deadline = std::chrono::steady_clock::now() + profile_release_bound;
        EndingProcesses ending;
        if (handle)
            handle->end();
        else if (pid)
            ending = end_browser_if_of_profile(static_cast<int>(*pid), profile);
        ending.take(close_browsers_of_profile(profile));
        // Only the wait matters; a browser still running then is ended with the others below.
        if (handle)
            (void)handle->wait_for_exit(profile_release_bound);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ending.wait(std::max(left, std::chrono::milliseconds(0)));
    };
    co_await run_blocking(std::move(end));
}

asio::awaitable<void> close_profile_again(const fs::path& profile)
{
    auto close = [profile] { close_browsers_of_profile(profile).wait(reopen_release_bound); };
    co_await run_blocking(std::move(close));
}

// Whether the browser ended within the opening time.
asio::awaitable<bool> ended_while_opening(std::shared_ptr<BrowserProcess> browser)
{
    auto wait = [browser] { return browser->wait_for_exit(opening_bound).has_value(); };
    auto ended = co_await run_blocking(std::move(wait));
    co_return ended;
}

std::expected<std::shared_ptr<BrowserProcess>, std::string> start_preview(const fs::path& program, const PreviewPlan& plan)
{
    auto started = start_browser(program, plan.arguments);
    if (!started)
        return started;
    // A pid file that could not be written is logged; this run still holds the handle.
    (void)write_file_logged(plan.pid_file, std::to_string((*started)->pid()));
    keep_handle(plan.line_id, *started);
    return started;
}

// A browser that ended within the check with a failure did not open; exit 0 means it
// handed the window to a browser already running.
bool failed_at_once(const std::shared_ptr<BrowserProcess>& browser)
{
    auto code = browser->exit_code();
    return code && *code != 0;
}

asio::awaitable<Json> open_preview(const PreviewPlan& plan)
{
    auto program = find_preview_browser();
    if (!program)
        co_return preview_result(no_browser_text);
    co_await end_previous_browser(plan);
    if (!prepare_preview_profile(plan.profile))
        co_return preview_result(start_failed_text);
    auto first = start_preview(*program, plan);
    if (!first)
        co_return preview_result(start_failed_text);
    if (!co_await ended_while_opening(*first))
        co_return preview_result(nullptr);

    co_await close_profile_again(plan.profile);
    auto second = start_preview(*program, plan);
    if (!failed_at_once(*first))
        co_return preview_result(nullptr);
    if (!second)
        co_return preview_result(start_failed_text);
    co_await ended_while_opening(*second);
    co_return preview_result(failed_at_once(*second) ? start_failed_text : nullptr);
}

asio::awaitable<void> preview_task(PreviewPlan plan)
{
    auto result = co_await open_preview(plan);
    plan.reply.send(std::move(result));
}

asio::awaitable<void> close_preview_task(fs::path profile, std::uint32_t line_id, ReplySender<Signal> done)
{
    auto handle = take_handle(line_id);
    auto close = [handle, profile] {
        if (handle)
            handle->end();
        close_browsers_of_profile(profile);
    };
    co_await run_blocking(std::move(close));
    done.send(Signal {});
}

void log_preview_outcome(LineEngine& engine, const Json& outcome)
{
    auto ok = outcome.find("ok");
    if (ok != outcome.end() && ok->is_boolean() && ok->get<bool>()) {
        log_line("log", fmt::format("[Line {}] Đã mở cửa sổ xem trước", engine.id));
        return;
    }
    auto error = outcome.find("error");
    log_line("warn", fmt::format("[Line {}] Không mở được cửa sổ xem trước: {}", engine.id, error == outcome.end() ? "" : json_to_text(*error)));
}

asio::awaitable<void> watch_startup_preview(CommandSender line, ReplyReceiver<RpcResult> outcome_slot)
{
    auto outcome = co_await outcome_slot.wait();
    Json shown = outcome && *outcome ? std::move(**outcome) : Json { { "ok", false } };
    // A line that has closed meanwhile has no log left to tell.
    (void)post_line_job(line, [shown = std::move(shown)](LineEngine& engine) { log_preview_outcome(engine, shown); });
}

} // namespace

std::optional<std::uint32_t> read_preview_pid_text(std::string_view text)
{
    auto trimmed = trim_unicode_space(text);
    auto number = parse_plain_number(trimmed);
    if (!number || *number == 0 || *number > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

std::vector<std::string> preview_browser_args(const LineEngine& engine)
{
    auto key = output_device_key(core_setting_text(engine, "output"));
    auto output_part = key.empty() ? std::string() : "&out=" + form_encode(key);
    return {
        fmt::format("--app=http://127.0.0.1:{}/game.html?obs=1&v={}{}", engine.port, page_version_stamp(), output_part),
        "--use-fake-ui-for-media-stream",
        "--window-size=563,1032",
        fmt::format("--window-position={},10", static_cast<std::uint64_t>(engine.id) * 580 + 60),
        "--user-data-dir=" + preview_profile_folder(engine.id).string(),
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        "--autoplay-policy=no-user-gesture-required",
        "--no-first-run",
        "--no-default-browser-check",
    };
}

ReplyReceiver<Signal> spawn_close_preview(LineEngine& engine)
{
    auto [sender, receiver] = make_reply_slot<Signal>();
    spawn_task(close_preview_task(preview_profile_folder(engine.id), engine.id, std::move(sender)));
    return std::move(receiver);
}

void open_preview_window(LineEngine& engine, RpcReply reply)
{
    PreviewPlan plan;
    plan.line_id = engine.id;
    plan.arguments = preview_browser_args(engine);
    plan.profile = preview_profile_folder(engine.id);
    plan.pid_file = engine.line_dir / "preview.pid";
    plan.reply = std::move(reply);
    spawn_task(preview_task(std::move(plan)));
}

void job_resume_last_game(LineEngine& engine)
{
    if (!start_last_game(engine))
        return;
    auto [sender, receiver] = make_reply_slot<RpcResult>();
    open_preview_window(engine, std::move(sender));
    spawn_task(watch_startup_preview(engine.self, std::move(receiver)));
}
