#pragma once
// One budget, for the whole process, on the bytes of large messages and bodies
// being received and parsed. Any number of clients may each send a message close
// to its limit at the same moment; without a common bound their copies add up to
// more memory than the machine has. A message takes its share before it grows past
// `large_message_size`, waits while the budget is spent, and is refused with the
// size error when it waits too long or could never fit.
#include "base/task.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

// Smaller messages take no share: their memory is bounded by the session and connection caps.
inline constexpr std::size_t large_message_size = 64 * 1024;

class MessageBudget;

// A share of the budget; given back (and the freed memory returned to the system) when dropped.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(MessageBudget* budget, std::size_t bytes);
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    ~BudgetShare();
    explicit operator bool() const { return budget_ != nullptr; }

private:
    MessageBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

class MessageBudget {
public:
    MessageBudget(std::size_t capacity, std::chrono::milliseconds patience);

    // A share of `bytes`, waiting up to the budget's patience; empty when refused.
    asio::awaitable<BudgetShare> take(std::size_t bytes);
    std::size_t in_use() const;

private:
    friend class BudgetShare;
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    void give_back(std::size_t bytes);

    std::size_t capacity_;
    std::chrono::milliseconds patience_;
    mutable std::mutex lock_;
    std::size_t used_ = 0;
    std::list<std::shared_ptr<Bell>> waiting_; // rung whenever bytes come back
};

// The process's budget: FW_MESSAGE_BUDGET_MB (default 256 MiB), waiting at most
// FW_MESSAGE_BUDGET_WAIT_MS (default 30 s).
MessageBudget& message_budget();

// Hands freed heap pages back to the system, on the blocking pool, a second after
// the last call; calls that come while one is pending are folded into it.
void return_free_memory();
