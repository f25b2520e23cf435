#include "lines/ws_outbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <optional>
#include <utility>

namespace asio = boost::asio;

WsOutbox::WsOutbox(asio::any_io_executor executor, std::size_t byte_limit)
    : byte_limit_(byte_limit)
    , doorbell_(executor, 1)
    , closing_bell_(std::move(executor), 1)
{
}

bool WsOutbox::put(std::string text)
{
    return put(std::make_shared<const std::string>(std::move(text)));
}

bool WsOutbox::put(SharedText text)
{
    bool queued = queue(std::move(text));
    ring();
    return queued;
}

void WsOutbox::ring()
{
    doorbell_.try_send(boost::system::error_code {});
}

bool WsOutbox::queue(SharedText text)
{
    // Made only when the bound is reached: an empty deque still costs two allocations,
    // and this runs for every client of every broadcast.
    std::optional<std::deque<SharedText>> dropped;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return false;
        auto cost = text->size() + per_text_cost;
        if (!texts_.empty() && bytes_ + cost > byte_limit_) {
            closed_ = true;
            overflowed_ = true;
            dropped.emplace().swap(texts_);
            bytes_ = 0;
        } else {
            bytes_ += cost;
            texts_.push_back(std::move(text));
        }
    }
    if (dropped) {
        ring(); // a writer waiting for texts learns that none will come
        closing_bell_.try_send(boost::system::error_code {});
    }
    return !dropped;
}

void WsOutbox::close()
{
    std::deque<SharedText> dropped;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        dropped.swap(texts_);
        bytes_ = 0;
    }
    doorbell_.try_send(boost::system::error_code {});
    closing_bell_.try_send(boost::system::error_code {});
}

bool WsOutbox::closed() const
{
    std::lock_guard guard(lock_);
    return closed_;
}

bool WsOutbox::overflowed() const
{
    std::lock_guard guard(lock_);
    return overflowed_;
}

asio::awaitable<SharedText> WsOutbox::next()
{
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (closed_)
                co_return nullptr;
            if (!texts_.empty()) {
                SharedText text = std::move(texts_.front());
                texts_.pop_front();
                bytes_ -= text->size() + per_text_cost;
                co_return text;
            }
        }
        // A put between the look above and this wait has rung the bell already.
        auto [error] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return nullptr;
    }
}

asio::awaitable<bool> WsOutbox::next_batch(std::vector<SharedText>& batch, std::size_t most_bytes)
{
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (closed_)
                co_return false;
            if (!texts_.empty()) {
                std::size_t taken = 0;
                while (!texts_.empty() && (taken == 0 || taken + texts_.front()->size() <= most_bytes)) {
                    taken += texts_.front()->size();
                    bytes_ -= texts_.front()->size() + per_text_cost;
                    batch.push_back(std::move(texts_.front()));
                    texts_.pop_front();
                }
                co_return true;
            }
        }
        // A put between the look above and this wait has rung the bell already.
        auto [error] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return false;
    }
}

asio::awaitable<bool> WsOutbox::closing()
{
    {
        std::lock_guard guard(lock_);
        if (closed_)
            co_return overflowed_;
    }
    // Rung or cancelled, the outbox is closing either way; what it says is read below.
    (void)co_await closing_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return overflowed();
}

namespace {

// The wakes a thread holds back: its own, not yet in any delivery, so that another
// thread's broadcast to the same loop goes on without waiting for them.
struct HeldHandOvers {
    int depth = 0;
    std::vector<std::pair<LoopDelivery*, std::shared_ptr<WsOutbox>>> wakes; // deliveries live as long as the process
};

thread_local HeldHandOvers held_hand_overs;

} // namespace

LoopDelivery::LoopDelivery(asio::any_io_executor loop)
    : loop_(std::move(loop))
{
}

void LoopDelivery::wake(const std::shared_ptr<WsOutbox>& outbox)
{
    if (outbox->wake_due_.exchange(true))
        return; // the hand-over on its way rings it, after this text was queued
    if (held_hand_overs.depth > 0)
        held_hand_overs.wakes.emplace_back(this, outbox);
    else if (add_due(outbox))
        asio::post(loop_, [this] { hand_over(); });
}

bool LoopDelivery::add_due(const std::shared_ptr<WsOutbox>& outbox)
{
    std::lock_guard guard(lock_);
    due_.push_back(outbox);
    return !std::exchange(posted_, true);
}

void LoopDelivery::hand_over()
{
    {
        std::lock_guard guard(lock_);
        ringing_.swap(due_);
        posted_ = false;
    }
    for (auto const& outbox : ringing_) {
        // Cleared before the ring: a text queued after it asks for a new hand-over.
        outbox->wake_due_.store(false);
        outbox->ring();
    }
    ringing_.clear();
}

HeldWakes::HeldWakes()
{
    ++held_hand_overs.depth;
}

HeldWakes::~HeldWakes()
{
    auto& held = held_hand_overs;
    if (--held.depth > 0 || held.wakes.empty())
        return;
    // Walked in place and then cleared, so the list keeps its room for the next job:
    // nothing below adds to it, as no wake is held any more and a post never runs here.
    std::vector<LoopDelivery*> to_post;
    for (auto const& [delivery, outbox] : held.wakes)
        if (delivery->add_due(outbox))
            to_post.push_back(delivery);
    held.wakes.clear();
    if (to_post.empty())
        return;
    auto* first = to_post.front();
    asio::post(first->loop_, [to_post = std::move(to_post)] {
        for (std::size_t i = 1; i < to_post.size(); ++i)
            asio::post(to_post[i]->loop_, [delivery = to_post[i]] { delivery->hand_over(); });
        to_post.front()->hand_over();
    });
}

std::shared_ptr<LoopDelivery> loop_delivery(const asio::any_io_executor& executor)
{
    // Never torn down, like the loops: a broadcast may come while the process ends.
    static auto* lock = new std::mutex;
    static auto* deliveries = new std::map<const asio::execution_context*, std::shared_ptr<LoopDelivery>>;
    auto const* context = &asio::query(executor, asio::execution::context);
    std::lock_guard guard(*lock);
    auto& delivery = (*deliveries)[context];
    if (!delivery)
        delivery = std::make_shared<LoopDelivery>(executor);
    return delivery;
}
