#pragma once
// The machine's network adapters with their unicast IPv4 addresses, in the order the
// system lists them.
#include <expected>
#include <string>
#include <vector>

struct AdapterAddress {
    std::string adapter;  // the interface name
    std::string address;  // dotted IPv4
    bool loopback = false;
};

// Nothing when the list cannot be read.
std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses();
