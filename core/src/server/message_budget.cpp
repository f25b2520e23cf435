#include "server/message_budget.hpp"

#include "base/settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <atomic>

namespace {
constexpr auto trim_delay = std::chrono::seconds(1);
}

BudgetShare::BudgetShare(MessageBudget* budget, std::size_t bytes)
    : budget_(budget)
    , bytes_(bytes)
{
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr))
    , bytes_(std::exchange(other.bytes_, 0))
{
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept
{
    if (this != &other) {
        BudgetShare dropped(std::move(*this));
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

BudgetShare::~BudgetShare()
{
    if (budget_) {
        budget_->give_back(bytes_);
        return_free_memory();
    }
}

MessageBudget::MessageBudget(std::size_t capacity, std::chrono::milliseconds patience)
    : capacity_(capacity)
    , patience_(patience)
{
}

void MessageBudget::give_back(std::size_t bytes)
{
    std::list<std::shared_ptr<Bell>> waking;
    {
        std::lock_guard guard(lock_);
        used_ -= bytes;
        waking.swap(waiting_);
    }
    for (auto& bell : waking)
        bell->try_send(boost::system::error_code {});
}

std::size_t MessageBudget::in_use() const
{
    std::lock_guard guard(lock_);
    return used_;
}

asio::awaitable<BudgetShare> MessageBudget::take(std::size_t bytes)
{
    using namespace asio::experimental::awaitable_operators;
    if (bytes > capacity_)
        co_return BudgetShare {};
    auto executor = co_await asio::this_coro::executor;
    auto until = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        auto bell = std::make_shared<Bell>(executor, 1);
        {
            std::lock_guard guard(lock_);
            if (used_ + bytes <= capacity_) {
                used_ += bytes;
                co_return BudgetShare(this, bytes);
            }
            // Registered under the same lock as the look, so a give-back in between rings it.
            waiting_.push_back(bell);
        }
        asio::steady_timer timer(executor, until);
        auto woken = co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable))
            || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woken.index() == 1) {
            std::lock_guard guard(lock_);
            std::erase(waiting_, bell);
            if (used_ + bytes > capacity_)
                co_return BudgetShare {};
            used_ += bytes;
            co_return BudgetShare(this, bytes);
        }
    }
}

// glibc raises its threshold for mapping a block of its own after the first large
// block is freed, up to 32 MiB; from then on the copies of large messages come from
// the arenas, whose free tops no trim gives back. Fixed thresholds keep every block of
// a megabyte or more in a mapping of its own, returned to the system when freed.
void keep_large_blocks_mapped()
{
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

MessageBudget& message_budget()
{
    [[maybe_unused]] static const bool mapped = (keep_large_blocks_mapped(), true); // once, before the first budget
    static MessageBudget budget(number_setting("FW_MESSAGE_BUDGET_MB", 1, 1'000'000).value_or(256) * 1024 * 1024,
        millis_setting("FW_MESSAGE_BUDGET_WAIT_MS", std::chrono::seconds(30)));
    return budget;
}

void return_free_memory()
{
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> last_asked { 0 };
    static std::atomic<bool> pending { false };
    last_asked = Clock::now().time_since_epoch().count();
    if (pending.exchange(true))
        return;
    // A second after the last large message: what was parsed out of it (the call's
    // parameters, its reply) is freed by the tasks it went to, a moment after the
    // message itself. glibc keeps freed pages of its arenas mapped; a burst of large
    // messages would otherwise stay in the process's resident size long after.
    auto trim = []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            auto due = Clock::time_point(Clock::duration(last_asked.load())) + trim_delay;
            if (Clock::now() >= due)
                break;
            timer.expires_at(due);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        pending = false;
        auto release = [] { malloc_trim(0); };
        co_await run_blocking(std::move(release));
    };
    spawn_task(trim());
}
