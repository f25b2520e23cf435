/*
 * Counts connections, viewers and captures, and hands out a shared_ptr as proof of each place
 * taken. The caller keeps the pointer for as long as it uses the place; for viewers and captures,
 * dropping the last copy runs the Slot destructor, which lowers the count again. A null pointer
 * means the cap is reached and nothing was counted.
 */
#include "remote/remote_limits.hpp"

#include "base/connection_caps.hpp"
#include "base/environment.hpp"

#include <map>
#include <mutex>
#include <tuple>

namespace {

// FW_REMOTE_VIEWERS (8) a line and route, FW_REMOTE_CAPTURES (4) a window.
std::uint64_t viewer_cap()
{
    // Read once, at the first call; a later change of the setting has no effect.
    static const auto cap = environment::remote_viewers();
    return cap;
}

std::uint64_t capture_cap()
{
    static const auto cap = environment::remote_captures();
    return cap;
}

template<class Key>
class SlotCounts {
public:
    std::shared_ptr<void> take(const Key& key, std::uint64_t cap)
    {
        {
            // Test and increment share one lock, so two callers cannot both take the last slot.
            std::lock_guard lock(mutex_);
            auto& count = counts_[key];
            if (count >= cap)
                return nullptr;
            ++count;
        }
        return std::make_shared<Slot>(*this, key);
    }

private:
    struct Slot {
        Slot(SlotCounts& counts, Key key)
            : counts(counts)
            , key(std::move(key))
        {
        }
        // The slot refers back to its SlotCounts, which must outlive it; the function-local
        // statics below see to that.
        ~Slot() { counts.give_back(key); }
        SlotCounts& counts;
        Key key;
    };
    void give_back(const Key& key)
    {
        std::lock_guard lock(mutex_);
        auto found = counts_.find(key);
        // A key whose count falls to zero is erased, so the map does not grow with every line ever
        // watched.
        if (found != counts_.end() && --found->second == 0)
            counts_.erase(found);
    }
    std::mutex mutex_;
    std::map<Key, std::uint64_t> counts_;
};

}

std::shared_ptr<void> take_connection_place(const boost::asio::ip::address& peer)
{
    // FW_REMOTE_CONNECTIONS (128) in all, FW_REMOTE_CONNECTIONS_PER_ADDRESS (16) from one machine:
    // far below the descriptors the program has, and enough for a few viewers on each address.
    static ConnectionPlaces places({ environment::remote_connections(),
                                     environment::remote_connections_per_address() });
    return places.take(peer);
}

std::shared_ptr<void> take_viewer_slot(ViewerRoute route, std::uint32_t line)
{
    // The route is part of the key, so picture and sound of one line fill separate counts.
    static SlotCounts<std::tuple<int, std::uint32_t>> counts;
    return counts.take({ static_cast<int>(route), line }, viewer_cap());
}

std::shared_ptr<void> take_capture_slot(std::uint32_t line, int window)
{
    static SlotCounts<std::tuple<std::uint32_t, int>> counts;
    return counts.take({ line, window }, capture_cap());
}
