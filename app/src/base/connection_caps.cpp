/*
 * Counts places in total and per peer under one mutex; dropping the last copy of a granted place
 * runs ~Place, which takes both counts back.
 */
#include "base/connection_caps.hpp"

ConnectionPlaces::ConnectionPlaces(ConnectionCaps caps)
    : counts_(std::make_shared<Counts>())
{
    counts_->caps = caps;
}

std::shared_ptr<void> ConnectionPlaces::take(const boost::asio::ip::address& peer)
{
    {
        std::lock_guard lock(counts_->mutex);
        auto& from_peer = counts_->per_address[peer];
        if (counts_->total >= counts_->caps.total || from_peer >= counts_->caps.per_address) {
            // The lookup above inserted a zero entry; a refused peer must not leave it in the map.
            if (from_peer == 0)
                counts_->per_address.erase(peer);
            return nullptr;
        }
        ++from_peer;
        ++counts_->total;
    }
    return std::make_shared<Place>(counts_, peer);
}

ConnectionPlaces::Place::~Place()
{
    std::lock_guard lock(counts->mutex);
    --counts->total;
    auto found = counts->per_address.find(peer);
    if (found != counts->per_address.end() && --found->second == 0)
        counts->per_address.erase(found);
}
