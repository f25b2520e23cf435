/*
 * Connects a coroutine waiting for a speech item to end with whoever delivers the report. A table
 * maps each id to a slot, and the waiting side holds the slot too, so it stays valid after its
 * table entry is gone. The order is add_speech_waiter, then wait_speech_end; the report may come
 * before the wait begins. The mutex guards only the table, and channels are used after it is
 * released.
 */
#include "preview/speech_waiters.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>

// One report at most; a dropped waiter closes the channel, so no wait hangs.
struct SpeechEndSlot {
    // Room for one report lets try_send succeed before anyone is receiving; the report is then
    // kept for the later wait.
    explicit SpeechEndSlot(asio::any_io_executor executor)
        : channel(std::move(executor), 1)
    {
    }
    asio::experimental::concurrent_channel<void(boost::system::error_code, Json)> channel;
};

namespace {

struct Waiters {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<SpeechEndSlot>> slots;
};

Waiters& waiters()
{
    static Waiters value;
    return value;
}

}

std::shared_ptr<SpeechEndSlot> add_speech_waiter(std::uint64_t id)
{
    auto slot = std::make_shared<SpeechEndSlot>(app_runtime().get_executor());
    std::shared_ptr<SpeechEndSlot> replaced;
    {
        auto& table = waiters();
        std::lock_guard lock(table.mutex);
        auto& stored = table.slots[id];
        // Moved out under the lock and closed after it, so that waking the older wait never
        // happens while the table is held.
        replaced = std::move(stored);
        stored = slot;
    }
    if (replaced)
        replaced->channel.close();
    return slot;
}

bool deliver_speech_end(std::uint64_t id, Json report)
{
    std::shared_ptr<SpeechEndSlot> slot;
    {
        auto& table = waiters();
        std::lock_guard lock(table.mutex);
        auto found = table.slots.find(id);
        if (found == table.slots.end())
            return false;
        // Taking the entry out before sending means a second report for the same id finds nothing
        // and returns false.
        slot = std::move(found->second);
        table.slots.erase(found);
    }
    // A waiter that has stopped waiting simply never reads it.
    (void)slot->channel.try_send(boost::system::error_code {}, std::move(report));
    return true;
}

void remove_speech_waiter(std::uint64_t id)
{
    // Declared before the lock, so the slot is released only after the mutex is.
    std::shared_ptr<SpeechEndSlot> removed;
    auto& table = waiters();
    std::lock_guard lock(table.mutex);
    auto found = table.slots.find(id);
    if (found == table.slots.end())
        return;
    removed = std::move(found->second);
    table.slots.erase(found);
}

asio::awaitable<std::optional<Json>> wait_speech_end(std::shared_ptr<SpeechEndSlot> slot,
                                                     std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    boost::system::error_code receive_error, timer_error;
    // The first side to finish cancels the other. redirect_error turns a closed channel into a
    // normal completion; as an exception it would count as a failure, and || would go on waiting
    // for the timer.
    auto outcome = co_await (slot->channel.async_receive(asio::redirect_error(asio::use_awaitable, receive_error))
                             || timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (outcome.index() == 0 && !receive_error)
        co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
}
