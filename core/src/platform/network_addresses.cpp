/*
 * Walks the system's interface list and copies out each IPv4 address with its adapter's name and
 * loopback flag.
 */
#include "platform/network_addresses.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses()
{
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    std::vector<AdapterAddress> addresses;
    for (auto* entry = first; entry; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        auto const* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text))
            continue;
        // The strings are copied here, so the result outlives freeifaddrs. An adapter with two
        // addresses gives two entries.
        addresses.push_back({ entry->ifa_name, text, (entry->ifa_flags & IFF_LOOPBACK) != 0 });
    }
    ::freeifaddrs(first);
    return addresses;
}
