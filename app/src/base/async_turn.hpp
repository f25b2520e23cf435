/*
 * Hands one turn from coroutine to coroutine. take() either claims a free turn or parks its resume
 * function in the queue; the Held it returns calls release() on destruction, which passes the turn
 * to the front waiter. The flag and the queue change only under the lock, and the AsyncTurn must
 * outlive every Held and waiter.
 */
#pragma once
// One holder at a time across awaits, the others queued in arrival order. A
// mutex cannot be held across co_await; a turn can.
#include "base/runtime.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

class AsyncTurn {
public:
    // Gives the turn back when it goes out of scope.
    class Held {
    public:
        explicit Held(AsyncTurn* turn) : turn_(turn) { }
        // The source is left null, so the turn is released once however often the guard is moved.
        Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) { }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held& operator=(Held&&) = delete;
        ~Held()
        {
            if (turn_)
                turn_->release();
        }

    private:
        AsyncTurn* turn_;
    };

    asio::awaitable<Held> take()
    {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                // Read before the handler is moved away below.
                auto executor = asio::get_associated_executor(handler);
                std::move_only_function<void()> resume = [handler = std::move(handler), executor]() mutable {
                    asio::post(executor, std::move(handler));
                };
                {
                    std::lock_guard guard(lock_);
                    if (held_) {
                        waiters_.push_back(std::move(resume));
                        return;
                    }
                    held_ = true;
                }
                resume();
            },
            asio::use_awaitable);
        co_return Held(this);
    }

private:
    void release()
    {
        std::move_only_function<void()> next;
        {
            std::lock_guard guard(lock_);
            if (waiters_.empty()) {
                held_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // The flag stays true across the hand-over, so a newcomer cannot overtake, and the call
        // runs outside the lock.
        next();
    }

    std::mutex lock_;
    bool held_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};
