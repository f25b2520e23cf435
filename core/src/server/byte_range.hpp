#pragma once
// The Range header of a file request: one range of bytes, or the whole file.
#include <cstdint>
#include <string_view>

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
};

enum class RangeOutcome { whole, part, unsatisfiable };

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges, other units
// and broken forms are ignored, which the standard allows: the whole file is sent.
RangeOutcome parse_range(std::string_view header, std::uint64_t size, ByteRange& range);
