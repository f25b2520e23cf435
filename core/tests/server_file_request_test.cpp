// The two readers of a file request: the path below a static folder and the Range header.
#include "server/byte_range.hpp"
#include "server/static_path.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

// Each row gives the raw text below the folder and the relative path expected from it. Decoding
// comes before the split into parts, so `%2F` separates `a` from `b` and `%2e%2e` is refused like
// a plain `..`. Empty parts and single dots drop out, backslashes count as separators, and a
// broken escape such as `%zz` stays as written. Decoded bytes that are not UTF-8 (`%C3%28`) are
// refused.
TEST(StaticPath, DecodedPartsStayBelowTheFolder)
{
    struct Case {
        std::string below;
        std::optional<std::string> path; // nothing: refused
    };
    const Case cases[] = {
        { "", "" },
        { "/", "" },
        { "/index.html", "index.html" },
        { "/a/./b//c/", "a/b/c" },
        { "\\a\\b.png", "a/b.png" },
        { "/%E1%BA%A3nh/x.png", "ảnh/x.png" },
        { "/a%2Fb", "a/b" },
        { "/%zz", "%zz" },
        { "/..", std::nullopt },
        { "/a/../b", std::nullopt },
        { "/%2e%2e/secret", std::nullopt },
        { "/a%5C..%5Cb", std::nullopt },
        { "/C:/Windows", std::nullopt },
        { "/a/c:", std::nullopt },
        { "/a%00b", std::nullopt },
        { "/%C3%28", std::nullopt },
        { "/...", "..." },
    };
    for (const auto& sample : cases) {
        auto path = safe_relative_path(sample.below);
        // Stops the test on a mismatch, so the expected path dereferenced below is sure to hold a
        // value.
        ASSERT_EQ(path.has_value(), sample.path.has_value()) << sample.below;
        if (path) {
            EXPECT_EQ(path->generic_string(), *sample.path) << sample.below;
        }
    }
}

// Both ends of a range are inclusive and clamped to the file: with 100 bytes, `90-1000` gives 90
// to 99, and `-10` means the last ten, again 90 to 99. A well-formed range with no byte in the
// file is unsatisfiable, while a list, a reversed range or an unreadable header falls back to the
// whole file.
TEST(ByteRangeHeader, OneRangeInsideTheFile)
{
    struct Case {
        std::string header;
        std::uint64_t size;
        RangeOutcome outcome;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    // The largest 64-bit value. As a file size it puts the requested last byte one past the end,
    // so the clamp to `huge - 1` is tested where adding one would wrap to zero.
    constexpr auto huge = ~std::uint64_t(0);
    const Case cases[] = {
        { "bytes=0-9", 100, RangeOutcome::part, 0, 9 },
        { "bytes= 10-", 100, RangeOutcome::part, 10, 99 },
        { "bytes=90-1000", 100, RangeOutcome::part, 90, 99 },
        { "bytes=-10", 100, RangeOutcome::part, 90, 99 },
        { "bytes=-1000", 100, RangeOutcome::part, 0, 99 },
        { "bytes=0-18446744073709551615", huge, RangeOutcome::part, 0, huge - 1 },
        { "bytes=100-", 100, RangeOutcome::unsatisfiable },
        { "bytes=-0", 100, RangeOutcome::unsatisfiable },
        { "bytes=-5", 0, RangeOutcome::unsatisfiable },
        { "bytes=0-1,5-6", 100, RangeOutcome::whole },
        { "bytes=9-1", 100, RangeOutcome::whole },
        { "bytes=+1-2", 100, RangeOutcome::whole },
        { "bytes=1-+2", 100, RangeOutcome::whole },
        { "bytes=99999999999999999999-", 100, RangeOutcome::whole },
        { "items=0-1", 100, RangeOutcome::whole },
        { "bytes=", 100, RangeOutcome::whole },
    };
    for (const auto& sample : cases) {
        ByteRange range;
        EXPECT_EQ(parse_range(sample.header, sample.size, range), sample.outcome) << sample.header;
        // The other outcomes leave `first` and `last` out of their rows, so the range is compared
        // just for a part.
        if (sample.outcome == RangeOutcome::part) {
            EXPECT_EQ(range.first, sample.first) << sample.header;
            EXPECT_EQ(range.last, sample.last) << sample.header;
        }
    }
}
