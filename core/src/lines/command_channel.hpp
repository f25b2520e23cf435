#pragma once
// The line's command channel: unbounded, many senders, one receiver (the line
// thread). A send fails once the receiver has ended.
//
// Bulk messages (for the line, its live events: `message_is_bulk` tells them) wait in
// a lane of their own, first in first out like the other lane. The receiver takes the
// other messages first, and one bulk message after every `turn` of them while both
// lanes wait, so a call waits for at most one event however deep a flood has queued,
// and a stream of calls still lets events through.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

template<class Message>
class CommandQueue {
public:
    static constexpr std::size_t turn = 16;

    bool send(Message message)
    {
        std::unique_lock guard(lock_);
        if (closed_) {
            guard.unlock();
            return false; // message dropped here, outside the lock
        }
        bool bulk = message_is_bulk(message);
        (bulk ? bulk_ : queue_).push_back(std::move(message));
        guard.unlock();
        ready_.notify_one();
        return true;
    }

    // Waits until a message arrives or `deadline` passes.
    std::optional<Message> receive_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock guard(lock_);
        ready_.wait_until(guard, deadline, [&] { return !queue_.empty() || !bulk_.empty(); });
        if (queue_.empty() && bulk_.empty())
            return std::nullopt;
        bool bulk_turn = queue_.empty() || (!bulk_.empty() && taken_in_row_ >= turn);
        auto& lane = bulk_turn ? bulk_ : queue_;
        taken_in_row_ = bulk_turn ? 0 : taken_in_row_ + 1;
        Message message = std::move(lane.front());
        lane.pop_front();
        return message;
    }

    // The receiver has ended: later sends fail and queued messages are dropped unrun.
    void close()
    {
        std::deque<Message> dropped;
        std::deque<Message> dropped_bulk;
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            dropped.swap(queue_);
            dropped_bulk.swap(bulk_);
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
        return queue_.size() + bulk_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
    std::deque<Message> bulk_;
    std::size_t taken_in_row_ = 0; // messages of the other lane taken since the last bulk one
    bool closed_ = false;
};
