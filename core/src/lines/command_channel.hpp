#pragma once
// The line's command channel: unbounded, many senders, one receiver (the line
// thread), first in first out. A send fails once the receiver has ended.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

template<class Message>
class CommandQueue {
public:
    bool send(Message message)
    {
        std::unique_lock guard(lock_);
        if (closed_) {
            guard.unlock();
            return false; // message dropped here, outside the lock
        }
        queue_.push_back(std::move(message));
        guard.unlock();
        ready_.notify_one();
        return true;
    }

    // Waits until a message arrives or `deadline` passes.
    std::optional<Message> receive_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock guard(lock_);
        ready_.wait_until(guard, deadline, [&] { return !queue_.empty(); });
        if (queue_.empty())
            return std::nullopt;
        Message message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

    // The receiver has ended: later sends fail and queued messages are dropped unrun.
    void close()
    {
        std::deque<Message> dropped;
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            dropped.swap(queue_);
        }
    }

    bool closed() const
    {
        std::lock_guard guard(lock_);
        return closed_;
    }

    std::size_t size() const
    {
        std::lock_guard guard(lock_);
        return queue_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
    bool closed_ = false;
};
