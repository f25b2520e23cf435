#pragma once
// How many connections a server holds at once, in all and from one address, so
// that a peer opening connections without end cannot take every descriptor of
// the program. A place is held from the accept to the close.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

struct ConnectionCaps {
    std::size_t total = 0;
    std::size_t per_address = 0;
};

class ConnectionPlaces {
public:
    explicit ConnectionPlaces(ConnectionCaps caps);

    // Nothing when the server or the peer's address has its full number; the
    // place is given back when the last copy is dropped.
    std::shared_ptr<void> take(const boost::asio::ip::address& peer);

private:
    struct Counts {
        ConnectionCaps caps;
        std::mutex mutex;
        std::size_t total = 0;
        std::map<boost::asio::ip::address, std::size_t> per_address;
    };
    // Keeps the counts alive while a place is held.
    struct Place {
        Place(std::shared_ptr<Counts> counts, boost::asio::ip::address peer)
            : counts(std::move(counts))
            , peer(peer)
        {
        }
        ~Place();
        std::shared_ptr<Counts> counts;
        boost::asio::ip::address peer;
    };
    std::shared_ptr<Counts> counts_;
};
