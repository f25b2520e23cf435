/*
 * Turns a Range header into inclusive offsets within a file of the given size. The form is judged
 * before the size, so a malformed range gives whole even for an empty file. The caller's range is
 * written only when the outcome is part.
 */
#include "server/byte_range.hpp"

#include "base/text.hpp"

#include <charconv>
#include <optional>

namespace {

std::optional<std::uint64_t> read_number(std::string_view text)
{
    // Ranges are written without a sign.
    if (text.starts_with('+'))
        return std::nullopt;
    return parse_plain_number(text);
}

} // namespace

RangeOutcome parse_range(std::string_view header, std::uint64_t size, ByteRange& range)
{
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit))
        return RangeOutcome::whole;
    auto wanted = header.substr(unit.size());
    while (!wanted.empty() && wanted.front() == ' ')
        wanted.remove_prefix(1);
    while (!wanted.empty() && wanted.back() == ' ')
        wanted.remove_suffix(1);
    if (wanted.find(',') != std::string_view::npos)
        return RangeOutcome::whole;
    auto dash = wanted.find('-');
    if (dash == std::string_view::npos)
        return RangeOutcome::whole;
    auto first_text = wanted.substr(0, dash);
    auto last_text = wanted.substr(dash + 1);
    // No first number means the last n bytes: of 1000, "-200" gives 800 to 999 and "-5000" gives 0
    // to 999.
    if (first_text.empty()) {
        auto suffix = read_number(last_text);
        if (!suffix)
            return RangeOutcome::whole;
        // An empty file must leave here, or size - 1 below would wrap.
        if (*suffix == 0 || size == 0)
            return RangeOutcome::unsatisfiable;
        range.first = *suffix >= size ? 0 : size - *suffix;
        range.last = size - 1;
        return RangeOutcome::part;
    }
    auto first = read_number(first_text);
    if (!first)
        return RangeOutcome::whole;
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
        last = read_number(last_text);
        if (!last || *last < *first)
            return RangeOutcome::whole;
    }
    if (*first >= size)
        return RangeOutcome::unsatisfiable;
    range.first = *first;
    // An end past the file is cut: "500-5000" of 1000 gives 500 to 999. Here first is below size,
    // so size is at least 1.
    range.last = last && *last < size ? *last : size - 1;
    return RangeOutcome::part;
}
