// gzip data of the live room, inflated under a small bound so bombs stop early.
#include "tiktok/gunzip.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t limit = 1u << 20;
    auto inflated = gunzip_if_needed(bytes, limit);
    if (inflated && inflated->size() > limit && bytes.starts_with("\x1f\x8b\x08"))
        std::abort();
    return 0;
}
