/*
 * Reads the arguments of one host call and remembers the first error. After an error the readers
 * return empty values and leave it in place, so a body can read all its arguments in order and
 * test failed() once, before it acts on them. The number conversions clamp first, because casting
 * an out-of-range double to an integer is undefined.
 */
#include "script/host_args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

HostArgs::HostArgs(const jsrt::Args& args, std::string_view function, std::size_t required)
    : args_(args)
    , function_(function)
{
    if (args.size() < required)
        error_ = jsrt::TypeError { fmt::format("__fw.{}: cần {} tham số nhưng chỉ nhận {}", function, required, args.size()) };
}

bool HostArgs::want(std::size_t index, bool ok, std::string_view expected)
{
    if (error_)
        return false;
    // The message counts parameters from 1, so index 0 is reported as parameter 1.
    if (!ok)
        error_ = jsrt::TypeError { fmt::format("__fw.{}: tham số {} phải là {} nhưng nhận {}", function_, index + 1, expected,
            jsrt::kind_name(args_.kind(index))) };
    return !error_;
}

std::string HostArgs::text(std::size_t index)
{
    if (!want(index, args_.kind(index) == jsrt::Kind::String, "string"))
        return {};
    return args_.text(index);
}

double HostArgs::number(std::size_t index)
{
    auto kind = args_.kind(index);
    if (!want(index, kind == jsrt::Kind::Int || kind == jsrt::Kind::Float, "number"))
        return 0;
    return args_.number(index);
}

std::uint64_t HostArgs::id(std::size_t index)
{
    return number_to_id(number(index));
}

std::int64_t HostArgs::count(std::size_t index)
{
    return number_to_count(number(index));
}

std::optional<std::vector<std::uint8_t>> HostArgs::bytes(std::size_t index)
{
    // A value that cannot be read as bytes sets no error here, so callers must test the returned
    // optional as well as failed().
    if (error_)
        return std::nullopt;
    return args_.bytes(index);
}

std::uint64_t number_to_id(double value)
{
    if (std::isnan(value) || value < 0)
        return 0;
    // The bound is 2^64, which a double holds exactly; the largest uint64 would round up to it
    // anyway.
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::int64_t number_to_count(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    // -2^63 is itself a valid result, hence "<" here against ">=" at the upper end.
    if (value < -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}
