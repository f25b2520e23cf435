#include "ttview/view_sync.hpp"

#include "base/app_log.hpp"
#include "base/pause.hpp"
#include "core/core_port.hpp"
#include "core/core_rpc.hpp"
#include "core/core_status.hpp"
#include "ttview/capture_forwarding.hpp"
#include "ttview/capture_views.hpp"
#include "ttview/live_address.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t sync_limit_ms = 2'500;

asio::awaitable<void> run_commands_round(std::function<void()> run)
{
    run();
    co_return;
}

// A round may wait seconds on a browser: it runs on the views' own threads, so
// the pool for blocking work stays free for everything else.
asio::awaitable<void> run_on_view_threads(std::function<void()> run)
{
    auto round = asio::co_spawn(capture_view_pool(), run_commands_round(std::move(run)), asio::use_awaitable);
    co_await std::move(round);
}

const Json& member(const Json& value, const char* key)
{
    static const Json none;
    auto found = value.find(key);
    return found == value.end() ? none : *found;
}

std::uint64_t unsigned_of(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

// A view's browser takes seconds to start, and longer on a busy machine, while the
// core counts the desktop program gone when it has not asked for a few and would
// then end the very capture being set up. So while commands run, the core is still
// asked at the usual pace; those answers are not applied, as the next cycle reads
// the wishes afresh.
asio::awaitable<void> keep_asking_while(std::shared_ptr<std::atomic<bool>> running)
{
    for (;;) {
        co_await pause_for(1200ms);
        if (!running->load())
            co_return;
        if (core_is_up())
            // A sync that failed is asked again on the next round.
            (void)co_await core_rpc(core_port(), "lines.wvSync", Json::object(), sync_limit_ms);
    }
}

}

std::vector<TiktokViewCommand> apply_sync_reply(TiktokCaptureTable& table, const Json& reply)
{
    std::vector<TiktokViewCommand> commands;
    if (!reply.is_array())
        return commands;
    std::set<std::uint32_t> seen;
    for (const auto& element : reply) {
        if (!element.is_object())
            continue;
        auto line = static_cast<std::uint32_t>(unsigned_of(member(element, "id")));
        auto port = static_cast<std::uint16_t>(unsigned_of(member(element, "port")));
        if (line == 0 || port == 0)
            continue;
        seen.insert(line);
        const Json& active_value = member(element, "active");
        bool active = active_value.is_boolean() && active_value.get<bool>();
        std::uint64_t sid = unsigned_of(member(element, "sid"));
        const Json& channel_value = member(element, "channel");
        std::string channel = channel_value.is_string() ? channel_value.get<std::string>() : std::string();

        auto& record = table[line];
        bool changed = record.active != active || record.sid != sid || record.channel != channel;
        record.port = port;
        record.active = active;
        record.sid = sid;
        record.channel = channel;
        if (!changed)
            continue;
        record.pending.clear();
        if (active && !channel.empty()) {
            commands.push_back({ channel_live_address(channel), line, std::nullopt });
        } else if (!active) {
            record.shown = false;
            commands.push_back({ "about:blank", line, false });
        }
    }
    for (auto it = table.begin(); it != table.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        commands.push_back({ std::string(close_view_address), it->first, false });
        it = table.erase(it);
    }
    return commands;
}

asio::awaitable<void> sync_tiktok_views()
{
    start_capture_forwarding();
    for (;;) {
        if (core_is_up()) {
            auto reply = co_await core_rpc(core_port(), "lines.wvSync", Json::object(), sync_limit_ms);
            std::vector<TiktokViewCommand> commands;
            if (reply)
                with_capture_state([&](TiktokCaptureTable& table) { commands = apply_sync_reply(table, *reply); });
            if (!commands.empty()) {
                // Named first: a lambda temporary inside co_await is not safe with this compiler.
                auto run = [commands = std::move(commands)] { run_tiktok_view_commands(commands); };
                auto running = std::make_shared<std::atomic<bool>>(true);
                spawn_task(keep_asking_while(running), "keep_asking_while");
                try {
                    co_await run_on_view_threads(std::move(run));
                } catch (...) {
                    // A fault in one round of commands leaves the next round to try again.
                    log_app_error(fault_description(std::current_exception(), "run_tiktok_view_commands"));
                }
                running->store(false);
            }
        }
        co_await pause_for(1200ms);
    }
}
