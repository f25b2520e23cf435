/*
 * Reads channel arguments by position and turns a missing or mistyped one into a default. The
 * readers build on arg, whose null for a short list fails each type test that follows.
 */
#include "ipc/args.hpp"

const Json& arg(const Args& args, std::size_t n)
{
    // Static, because the function returns a reference that must outlive the call.
    static const Json missing = nullptr;
    return n < args.size() ? args[n] : missing;
}

std::string arg_text(const Args& args, std::size_t n)
{
    const Json& value = arg(args, n);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::uint64_t> non_negative_integer(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> arg_uint(const Args& args, std::size_t n)
{
    return non_negative_integer(arg(args, n));
}

bool arg_flag(const Args& args, std::size_t n)
{
    const Json& value = arg(args, n);
    return value.is_boolean() && value.get<bool>();
}

std::uint16_t arg_port(const Args& args, std::size_t n, std::uint16_t fallback)
{
    auto number = arg_uint(args, n);
    if (!number)
        return fallback;
    // 73616 is 65536 + 8080 and gives port 8080; 65536 leaves 0 and gives the fallback.
    auto low = static_cast<std::uint16_t>(*number & 0xFFFF);
    return low == 0 ? fallback : low;
}

Json arg_item(const Args& args, std::size_t n)
{
    return arg(args, n);
}

std::uint32_t parse_line_id(const Json& value)
{
    if (auto number = non_negative_integer(value))
        return static_cast<std::uint32_t>(*number);
    if (value.is_object())
        if (auto id = value.find("id"); id != value.end())
            if (auto number = non_negative_integer(*id))
                return static_cast<std::uint32_t>(*number);
    // Reached by negative numbers, fractions and text, also inside an object: {"id": "7"} gives 0.
    return 0;
}
