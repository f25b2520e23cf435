/*
 * Tests how connections are sorted into local and remote peers and how many of each a line takes.
 * An address becomes a peer kind, and the counter is then asked whether that kind still has room;
 * asking reserves nothing, so the tests add and remove peers themselves.
 */
#include "server/peer_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

PeerKind remote(const char* address) { return peer_kind_of(asio::ip::make_address(address)); }

} // namespace

// A wrapped IPv4 address is counted under its plain form, so both spellings share one count. A
// proxied loopback peer is remote yet has no address to count by.
TEST(PeerLimits, KindsOfPeer)
{
    struct Case {
        const char* address;
        bool proxied;
        bool remote;
        std::string counted_as; // empty: not counted by address
    };
    const std::vector<Case> cases = {
        { "127.0.0.1", false, false, "" },
        { "127.8.9.10", false, false, "" },
        { "::1", false, false, "" },
        { "::ffff:127.0.0.1", false, false, "" },
        { "127.0.0.1", true, true, "" },
        { "192.168.1.20", false, true, "192.168.1.20" },
        { "::ffff:192.168.1.20", false, true, "192.168.1.20" },
        { "fe80::1", true, true, "fe80::1" },
    };
    for (auto const& item : cases) {
        auto kind = peer_kind_of(asio::ip::make_address(item.address), item.proxied);
        EXPECT_EQ(kind.remote, item.remote) << item.address;
        EXPECT_EQ(kind.address ? kind.address->to_string() : "", item.counted_as) << item.address;
    }
}

TEST(PeerLimits, RoomForEachKind)
{
    // Six places in all, two of them closed to remote peers, and three for one address. Remote
    // peers therefore fill up at four, as the fourth one added below shows.
    PeerCounts counts(PeerLimits { 6, 2, 3 });
    auto first = remote("10.0.0.1");
    auto second = remote("10.0.0.2");
    auto local = peer_kind_of(asio::ip::make_address("127.0.0.1"));
    for (int i = 0; i < 3; ++i)
        counts.add(first);
    EXPECT_EQ(counts.room_for(first), PeerRoom::address_full);
    EXPECT_EQ(counts.room_for(second), PeerRoom::fits);
    counts.add(second);
    EXPECT_EQ(counts.room_for(second), PeerRoom::remote_full);
    EXPECT_EQ(counts.room_for(local), PeerRoom::fits);
    counts.add(local);
    counts.add(local);
    EXPECT_EQ(counts.room_for(local), PeerRoom::line_full);
    counts.remove(first);
    EXPECT_EQ(counts.room_for(first), PeerRoom::fits);
    counts.add(local);
    // This address holds two of its three places and remote peers three of their four, so the
    // refusal comes from the total of six.
    EXPECT_EQ(counts.room_for(first), PeerRoom::line_full);
    counts.remove(local);
    counts.remove(local);
    counts.remove(local);
    counts.remove(second);
    EXPECT_EQ(counts.room_for(second), PeerRoom::fits);
    // What is left is the first address's two: three locals and the second peer were taken from
    // six.
    EXPECT_EQ(counts.total(), 2u);
}
