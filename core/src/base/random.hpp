#pragma once
#include <cstdint>

// Cryptographically secure numbers straight from the system's random source.
std::uint32_t secure_random_u32();
std::uint64_t secure_random_u64();
