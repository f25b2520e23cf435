#pragma once
// How much of a line one kind of peer may hold (connections, WebSocket sessions).
// This machine may use everything; other machines share what is left after the
// room kept for this machine, and each of them has a cap of its own, so one
// machine on the network cannot lock out the streamer's own programs.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <optional>

namespace asio = boost::asio;

struct PeerLimits {
    std::size_t total = 0;
    std::size_t loopback_room = 0; // of `total`, what only this machine's clients may take
    std::size_t per_address = 0;   // what one other machine may hold
};

// A peer as the limits count it. `address` is set for a peer that is another machine
// at the socket; a loopback client that came through a proxy is remote without one
// (its forwarded address is whatever the proxy or the client says).
struct PeerKind {
    bool remote = false;
    std::optional<asio::ip::address> address;
};

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool is_loopback_peer(const asio::ip::address& peer);

// The kind of a socket peer, before any header is read.
PeerKind peer_kind_of(const asio::ip::address& peer);
// The same with the request's own word on whether it came through a proxy.
PeerKind peer_kind_of(const asio::ip::address& peer, bool remote_request);

enum class PeerRoom { fits, address_full, remote_full, line_full };

// The counts of one line's peers against its limits; the caller keeps it under a lock.
class PeerCounts {
public:
    explicit PeerCounts(PeerLimits limits);

    PeerRoom room_for(const PeerKind& peer) const;
    void add(const PeerKind& peer);
    void remove(const PeerKind& peer);
    std::size_t total() const { return total_; }

private:
    PeerLimits limits_;
    std::size_t total_ = 0;
    std::size_t remote_ = 0;
    std::map<asio::ip::address, std::size_t> per_address_;
};

// Limits read from three number settings, each with its default.
PeerLimits peer_limits_setting(const char* total_name, std::size_t total, const char* room_name, std::size_t room,
    const char* per_address_name, std::size_t per_address);

// The limits cut down to at most `most` in all; the room for this machine and the cap
// of one address shrink in the same proportion.
PeerLimits fit_peer_limits(PeerLimits limits, std::size_t most);

// A share of the descriptors that the peers of all line servers may hold together
// (peer_descriptor_allowance), given back when dropped.
class PeerDescriptors {
public:
    PeerDescriptors() = default;
    // Nothing when the allowance has no room for `count` more.
    static std::optional<PeerDescriptors> take(std::size_t count);
    // Taken whether or not there is room: for a descriptor already held under another share.
    static PeerDescriptors hold(std::size_t count);
    PeerDescriptors(PeerDescriptors&& other) noexcept;
    PeerDescriptors& operator=(PeerDescriptors&& other) noexcept;
    ~PeerDescriptors();
    void reset();

private:
    explicit PeerDescriptors(std::size_t count)
        : count_(count)
    {
    }
    std::size_t count_ = 0;
};
