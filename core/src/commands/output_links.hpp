#pragma once
// The addresses under which a line's game page goes into a stream: LIVE Studio, OBS,
// a phone on the same Wi-Fi and a machine reached through Tailscale.
#include "base/json.hpp"
#include "platform/network_addresses.hpp"

#include <cstdint>
#include <vector>

// Built fresh on every call; only studio and obs when the adapters cannot be listed.
Json output_links(std::uint16_t port);

// The links for a given list of adapters (the listing itself left out).
Json output_links_for(std::uint16_t port, const std::vector<AdapterAddress>& adapters);
