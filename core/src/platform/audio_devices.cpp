#include "platform/audio_devices.hpp"

#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/reply_slot.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/child_process.hpp"
#include "platform/program_search.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <mutex>

namespace {

constexpr std::int64_t cache_life_ms = 30000;
constexpr std::size_t output_limit = 1 << 20;
constexpr std::size_t error_limit = 4096;

struct DeviceCache {
    std::mutex lock;
    std::int64_t listed_at = 0;
    std::vector<std::string> names;
    bool querying = false;
    std::vector<ReplySender<std::vector<std::string>>> waiting; // callers sharing the query under way
};

DeviceCache& cache()
{
    static DeviceCache* made = new DeviceCache; // the process's own, never destroyed
    return *made;
}

std::chrono::milliseconds query_limit()
{
    return millis_setting("FW_AUDIO_QUERY_LIMIT_MS", std::chrono::milliseconds(15000), std::chrono::minutes(1));
}

// Names for the pages: trimmed, no blanks, no 16-channel devices.
std::vector<std::string> shown_names(const std::vector<std::string>& names)
{
    static const Regex many_channels("(?i)16 ?ch");
    std::vector<std::string> shown;
    for (auto const& name : names) {
        auto clean = std::string(trim_unicode_space(to_valid_utf8(name)));
        if (!clean.empty() && !many_channels.search(clean))
            shown.push_back(std::move(clean));
    }
    return shown;
}

// One pactl run: its output, or nothing when it could not run to its end; and whether
// it refused an option, as a pactl older than the JSON form does with --format.
struct PactlRun {
    std::optional<std::string> output;
    bool option_refused = false;
};

asio::awaitable<PactlRun> run_pactl(const std::filesystem::path& program, std::vector<std::string> arguments)
{
    using namespace asio::experimental::awaitable_operators;
    ChildLaunch launch;
    launch.program = program;
    launch.arguments = std::move(arguments);
    launch.environment = { { "LC_ALL", "C" } };
    auto started = ChildProcess::start(co_await asio::this_coro::executor, launch);
    if (!started)
        co_return PactlRun {};
    auto& child = **started;
    child.limit_time(query_limit());
    auto [output, errors] = co_await (read_pipe_capped(child.output(), output_limit) && read_pipe_tail(child.errors(), error_limit));
    auto code = co_await child.wait();
    // Killed at its time limit (a signal) or cut at the cap: nothing usable came.
    if (!output || !code || *code < 0)
        co_return PactlRun {};
    if (*code != 0)
        co_return PactlRun { std::nullopt, errors && errors->find("option") != std::string::npos };
    co_return PactlRun { std::move(*output) };
}

// Known once a pactl has refused the JSON form; the process's own.
std::atomic<bool> pactl_text_only { false };

// pactl is asked once: the text form follows only when pactl refused the JSON form,
// not when it could not reach the sound server, which the text form could not either.
asio::awaitable<std::optional<std::vector<std::string>>> query_devices()
{
    auto program = find_on_path("pactl");
    if (!program)
        co_return std::nullopt;
    if (!pactl_text_only.load()) {
        std::vector<std::string> json_form { "--format=json", "list", "sinks" };
        auto json = co_await run_pactl(*program, std::move(json_form));
        if (json.output) {
            if (auto names = sink_names_from_json(*json.output))
                co_return shown_names(*names);
            co_return shown_names(sink_names_from_text(*json.output)); // a pactl that ignored the option
        }
        if (!json.option_refused)
            co_return std::nullopt;
        pactl_text_only.store(true);
    }
    std::vector<std::string> text_form { "list", "sinks" };
    auto text = co_await run_pactl(*program, std::move(text_form));
    if (!text.output)
        co_return std::nullopt;
    co_return shown_names(sink_names_from_text(*text.output));
}

} // namespace

std::optional<std::vector<std::string>> sink_names_from_json(std::string_view output)
{
    auto parsed = parse_json(trim_ascii_space(output));
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (auto const& sink : *parsed)
        if (sink.is_object())
            if (auto found = sink.find("description"); found != sink.end() && found->is_string())
                names.push_back(found->get<std::string>());
    return names;
}

std::vector<std::string> sink_names_from_text(std::string_view output)
{
    std::vector<std::string> names;
    while (!output.empty()) {
        auto end = output.find('\n');
        auto line = trim_ascii_space(output.substr(0, end));
        constexpr std::string_view label = "Description:";
        if (line.starts_with(label))
            names.emplace_back(trim_ascii_space(line.substr(label.size())));
        if (end == std::string_view::npos)
            break;
        output.remove_prefix(end + 1);
    }
    return names;
}

asio::awaitable<std::vector<std::string>> list_audio_devices()
{
    auto& shared = cache();
    std::optional<ReplyReceiver<std::vector<std::string>>> joined;
    {
        std::lock_guard guard(shared.lock);
        if (now_ms() - shared.listed_at < cache_life_ms)
            co_return shared.names;
        if (shared.querying) {
            auto [sender, receiver] = make_reply_slot<std::vector<std::string>>();
            shared.waiting.push_back(std::move(sender));
            joined.emplace(std::move(receiver));
        } else {
            shared.querying = true;
        }
    }
    if (joined) {
        auto names = co_await joined->wait();
        if (names)
            co_return std::move(*names);
        std::lock_guard guard(shared.lock);
        co_return shared.names;
    }

    auto listed = co_await query_devices();
    std::vector<ReplySender<std::vector<std::string>>> waiting;
    std::vector<std::string> answer;
    {
        std::lock_guard guard(shared.lock);
        if (listed) {
            shared.listed_at = now_ms();
            shared.names = *listed;
        }
        answer = shared.names;
        shared.querying = false;
        waiting.swap(shared.waiting);
    }
    for (auto& sender : waiting)
        sender.send(answer);
    co_return answer;
}
