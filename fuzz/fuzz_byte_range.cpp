// A Range header against files of a few sizes: a part must lie inside the file.
#include "server/byte_range.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view header(reinterpret_cast<const char*>(data), size);
    for (std::uint64_t file_size : { std::uint64_t(0), std::uint64_t(1), std::uint64_t(1000), ~std::uint64_t(0) }) {
        ByteRange range;
        if (parse_range(header, file_size, range) == RangeOutcome::part && (range.first > range.last || range.last >= file_size))
            std::abort();
    }
    return 0;
}
