/*
 * Runs the assistant's endless background loop. On a tick it hands the next waiting text of each
 * idle line to the speaker, at longer intervals matches the running clients to the present lines,
 * and saves the fan books when a change has waited long enough. A queue's `busy` flag links the
 * parts: take_reader_items sets it and handle_reader_item clears it, so one line speaks one text
 * at a time while several lines speak side by side. The lock is held for short steps on the state,
 * not while speaking or saving.
 */
#include "assist/reader_loop.hpp"

#include "assist/assist_client.hpp"
#include "assist/assist_settings.hpp"
#include "assist/fan_book.hpp"
#include "assist/reader_queue.hpp"
#include "assist/reader_speech.hpp"
#include "assist/unicode_text.hpp"
#include "base/app_log.hpp"
#include "base/files.hpp"
#include "core/core_status.hpp"
#include "windows/shared_state.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace {

constexpr std::chrono::milliseconds tick_sleep { 400 };
// Eight ticks of 400 ms put at least 3.2 s between two passes.
constexpr std::uint64_t client_pass_every = 8;
// A marked fan book is on disk at the latest 5 s after its first unsaved change: the
// save runs at the first tick after this much, which comes a tick's sleep and work later.
constexpr std::chrono::milliseconds fan_book_save_after { 5000 - 2 * tick_sleep.count() };
constexpr std::size_t logged_characters = 40;

// With the core down the list is empty, so all clients are cancelled and removed; they are started
// anew once lines are back. Where two lines give the same port, the later one holds it.
void client_pass()
{
    std::vector<Json> items = core_is_up() ? lines_cache_copy() : std::vector<Json> {};
    std::map<std::uint16_t, Json> by_port;
    for (auto& item : items) {
        const Json* port = member(item, "port");
        if (!port)
            continue;
        if (auto value = whole_number(*port))
            by_port[static_cast<std::uint16_t>(*value)] = std::move(item);
    }
    with_assist_state([&by_port](AssistState& state) {
        for (auto entry = state.clients.begin(); entry != state.clients.end();) {
            // A client that ended by itself is removed as well, and since this loop runs before
            // the next one, it is started again in the same pass if its line is still there.
            if (!by_port.contains(entry->first) || entry->second.task.ended->load()) {
                entry->second.task.cancel();
                entry = state.clients.erase(entry);
            } else {
                ++entry;
            }
        }
        for (const auto& [port, item] : by_port) {
            // Stored even when the client is already running, so that it has the line's latest
            // data.
            state.line_by_port[port] = item;
            if (state.clients.contains(port))
                continue;
            std::uint32_t line = 0;
            if (const Json* id = member(item, "id"))
                line = static_cast<std::uint32_t>(whole_number(*id).value_or(0));
            state.clients.emplace(port, AssistClient { line, start_assist_client(port) });
        }
    });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}

// The setting is in seconds and may be fractional: 2.5 gives 2500. Without a number the limit is
// 20 seconds.
double reader_wait_limit_ms(const Json& settings)
{
    const Json* reader = member(settings, "reader");
    const Json* wait = reader ? member(*reader, "maxWaitSec") : nullptr;
    return wait && wait->is_number() ? wait->get<double>() * 1000 : 20000.0;
}

// Takes at most one text per line, and marks the line busy in the same hold of the lock, so a
// later tick cannot take a second one while the first is spoken.
std::vector<std::pair<std::uint32_t, std::string>> take_reader_items(AssistState& state, std::int64_t now)
{
    double limit = reader_wait_limit_ms(state.settings);
    std::vector<std::pair<std::uint32_t, std::string>> taken;
    for (auto& [line, queue] : state.reader_queues) {
        if (queue.items.empty())
            continue;
        // Runs for busy lines too, so old comments do not pile up behind a long one. Priority
        // items stay however long they wait, and an item exactly at the limit is kept.
        std::erase_if(queue.items, [now, limit](const ReaderItem& item) {
            return !item.priority && static_cast<double>(now - item.queued_at) > limit;
        });
        if (queue.items.empty() || queue.busy)
            continue;
        ReaderItem next = std::move(queue.items.front());
        queue.items.pop_front();
        // Copied before the text is moved out below; the queue keeps it while it is being spoken.
        queue.current = next.text;
        queue.busy = true;
        taken.emplace_back(line, std::move(next.text));
    }
    return taken;
}

// No line means there is nothing to report: the text was spoken or skipped on purpose. A call that
// failed gives its own error, and an answer that is neither gives the reason it carries, with the
// time cut to whole seconds, 2900 ms showing as 2.
std::optional<std::string> reader_failure_line(std::uint32_t line, const std::string& text,
                                               const std::expected<Json, std::string>& answer, std::int64_t elapsed_ms)
{
    std::string shown = first_characters(text, logged_characters);
    if (!answer)
        return fmt::format("[Đọc bình luận] Line {}: {} — \"{}\"", line, answer.error(), shown);
    if (member_is_true(*answer, "ok") || member_is_true(*answer, "skipped"))
        return std::nullopt;
    const Json* error = member(*answer, "error");
    std::string reason = error && error->is_string() ? error->get<std::string>() : std::string("không rõ");
    return fmt::format("[Đọc bình luận] Line {}: không phát được ({}, {}s) — \"{}\"", line, reason, elapsed_ms / 1000,
                       shown);
}

asio::awaitable<void> handle_reader_item(std::uint32_t line, std::string text)
{
    std::int64_t start = now_ms();
    auto answer = co_await speak_for_reader(line, text);
    if (auto failure = reader_failure_line(line, text, answer, now_ms() - start))
        append_app_log(*failure);
    with_assist_state([line](AssistState& state) {
        // Looked up again by line number, because the lock was free during the speaking and the
        // queue may be gone by now.
        auto found = state.reader_queues.find(line);
        if (found == state.reader_queues.end())
            return;
        found->second.busy = false;
        found->second.current.clear();
    });
}

asio::awaitable<void> run_assist_reader()
{
    std::uint64_t tick = 0;
    while (true) {
        co_await sleep_for(tick_sleep);
        ++tick;
        std::int64_t now = now_ms();
        auto taken = with_assist_state([now](AssistState& state) { return take_reader_items(state, now); });
        // Started without waiting, so a long text on one line holds up neither the other lines nor
        // the loop.
        for (auto& [line, text] : taken)
            spawn_task(handle_reader_item(line, std::move(text)), "handle_reader_item");
        if (tick % client_pass_every == 0)
            client_pass();
        // The wait asked for is 5000 - 2 * 400 = 4200 ms, counted on the steady clock, which
        // changes to the system time do not affect.
        auto due = with_assist_state([](AssistState& state) {
            return fan_books_due(state, std::chrono::steady_clock::now(), fan_book_save_after);
        });
        if (due) {
            try {
                auto save = [] { save_fan_book(); };
                // The file work runs off the loop's own thread, yet the loop waits for it, so
                // ticks pause until the save ends. A failure is logged and the loop goes on;
                // letting it out would end reading and saving altogether.
                co_await run_blocking(std::move(save));
            } catch (...) {
                log_app_error(fault_description(std::current_exception(), "save_fan_book"));
            }
        }
    }
}
