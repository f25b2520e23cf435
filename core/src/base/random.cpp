/*
 * Serves random numbers and ids from a pool that each thread fills from the system source. Since
 * no thread sees another's pool, draws need no lock.
 */
#include "base/random.hpp"

#include <cstring>
#include <sys/random.h>

namespace {

// Buffers the system source per thread so that frequent small draws stay cheap.
void fill(void* out, size_t size)
{
    thread_local unsigned char pool[512];
    thread_local size_t left = 0;
    auto* target = static_cast<unsigned char*>(out);
    while (size > 0) {
        if (left == 0) {
            // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is
            // called until the pool is full.
            size_t got = 0;
            while (got < sizeof pool) {
                auto n = getrandom(pool + got, sizeof pool - got, 0);
                if (n > 0)
                    got += static_cast<size_t>(n);
            }
            left = sizeof pool;
        }
        size_t take = size < left ? size : left;
        // Bytes are used front to back: with 500 left, reading starts at offset 12. They are then
        // zeroed, so numbers already given out do not linger in the pool.
        std::memcpy(target, pool + sizeof pool - left, take);
        std::memset(pool + sizeof pool - left, 0, take);
        left -= take;
        target += take;
        size -= take;
    }
}

} // namespace

std::uint32_t secure_random_u32()
{
    std::uint32_t value;
    fill(&value, sizeof value);
    return value;
}

std::uint64_t secure_random_u64()
{
    std::uint64_t value;
    fill(&value, sizeof value);
    return value;
}

std::string random_id(std::size_t count)
{
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string id;
    for (std::size_t i = 0; i < count; ++i)
        id += alphabet[secure_random_u64() % 36];
    return id;
}
