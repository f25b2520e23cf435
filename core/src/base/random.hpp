#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Cryptographically secure numbers straight from the system's random source.
std::uint32_t secure_random_u32();
std::uint64_t secure_random_u64();

// `count` characters of 0-9 and a-z, for temporary names and ids.
std::string random_id(std::size_t count);
