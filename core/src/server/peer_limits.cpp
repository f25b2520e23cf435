/*
 * Limits what connections may use, by two separate counts. A peer's address is first sorted into
 * loopback or remote; PeerCounts then tells whether such a peer fits, and its caller pairs each
 * add with a remove of the same PeerKind. PeerCounts takes no lock itself, while PeerDescriptors
 * draws on one atomic count for the whole process and gives its part back when dropped.
 */
#include "server/peer_limits.hpp"

#include "base/limits.hpp"
#include "base/settings.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// One machine is one address, whichever socket family it came in on.
asio::ip::address plain_address(const asio::ip::address& peer)
{
    // Without this, an IPv4 client arriving on an IPv6 socket would be counted apart from its
    // plain IPv4 connections.
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    return peer;
}

std::atomic<std::size_t> peer_descriptors_held { 0 };

} // namespace

bool is_loopback_peer(const asio::ip::address& peer)
{
    if (peer.is_v4())
        return peer.to_v4().to_bytes()[0] == 127;
    auto v6 = peer.to_v6();
    // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first octet.
    return v6.is_loopback() || (v6.is_v4_mapped() && v6.to_bytes()[12] == 127);
}

PeerKind peer_kind_of(const asio::ip::address& peer)
{
    if (is_loopback_peer(peer))
        return {};
    return PeerKind { true, plain_address(peer) };
}

PeerKind peer_kind_of(const asio::ip::address& peer, bool remote_request)
{
    auto kind = peer_kind_of(peer);
    // The flag can only make a peer remote, never local. A loopback peer marked this way has no
    // address, so it uses the remote share but no per-address count.
    kind.remote = kind.remote || remote_request;
    return kind;
}

PeerCounts::PeerCounts(PeerLimits limits)
    : limits_(limits)
{
}

// Only looks; the place is not taken until add is called.
PeerRoom PeerCounts::room_for(const PeerKind& peer) const
{
    if (peer.remote) {
        if (peer.address) {
            auto found = per_address_.find(*peer.address);
            if (found != per_address_.end() && found->second >= limits_.per_address)
                return PeerRoom::address_full;
        }
        // With total 100 and loopback room 20, remote peers stop at 80. The min keeps the unsigned
        // subtraction from wrapping when the room exceeds the total; the share is then 0.
        auto remote_share = limits_.total - std::min(limits_.loopback_room, limits_.total);
        if (remote_ >= remote_share)
            return PeerRoom::remote_full;
    }
    return total_ >= limits_.total ? PeerRoom::line_full : PeerRoom::fits;
}

void PeerCounts::add(const PeerKind& peer)
{
    ++total_;
    if (!peer.remote)
        return;
    ++remote_;
    if (peer.address)
        ++per_address_[*peer.address];
}

void PeerCounts::remove(const PeerKind& peer)
{
    --total_;
    if (!peer.remote)
        return;
    --remote_;
    if (!peer.address)
        return;
    // Entries that reach zero are erased, so the map holds only addresses with something open.
    auto found = per_address_.find(*peer.address);
    if (found != per_address_.end() && --found->second == 0)
        per_address_.erase(found);
}

PeerLimits peer_limits_setting(const char* total_name, std::size_t total, const char* room_name, std::size_t room,
    const char* per_address_name, std::size_t per_address)
{
    constexpr std::uint64_t most = 1'000'000;
    PeerLimits limits;
    limits.total = number_setting(total_name, 1, most).value_or(total);
    limits.loopback_room = number_setting(room_name, 0, most).value_or(room);
    limits.per_address = number_setting(per_address_name, 1, most).value_or(per_address);
    return limits;
}

PeerLimits fit_peer_limits(PeerLimits limits, std::size_t most)
{
    most = std::max<std::size_t>(most, 1);
    if (limits.total <= most)
        return limits;
    // Keeps the proportions, rounding down: total 100, room 20 and per-address 10 fitted to 50
    // become 50, 10 and 5.
    auto scaled = [&](std::size_t value) { return value * most / limits.total; };
    PeerLimits fitted;
    fitted.total = most;
    fitted.loopback_room = scaled(limits.loopback_room);
    fitted.per_address = std::max<std::size_t>(1, scaled(limits.per_address));
    return fitted;
}

std::optional<PeerDescriptors> PeerDescriptors::take(std::size_t count)
{
    auto allowance = peer_descriptor_allowance();
    auto held = peer_descriptors_held.load();
    do {
        // A failed exchange reloads `held`, so the allowance is checked again against the new
        // count.
        if (held + count > allowance)
            return std::nullopt;
    } while (!peer_descriptors_held.compare_exchange_weak(held, held + count));
    return PeerDescriptors(count);
}

PeerDescriptors PeerDescriptors::hold(std::size_t count)
{
    // Counts without asking the allowance, so the total may pass it; take then refuses until
    // enough is given back.
    peer_descriptors_held += count;
    return PeerDescriptors(count);
}

PeerDescriptors::PeerDescriptors(PeerDescriptors&& other) noexcept
    : count_(std::exchange(other.count_, 0))
{
}

PeerDescriptors& PeerDescriptors::operator=(PeerDescriptors&& other) noexcept
{
    if (this != &other) {
        reset();
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

PeerDescriptors::~PeerDescriptors()
{
    reset();
}

void PeerDescriptors::reset()
{
    // Zeroing the count first makes a second reset, or the destructor of a moved-from object,
    // subtract nothing.
    peer_descriptors_held -= std::exchange(count_, 0);
}
