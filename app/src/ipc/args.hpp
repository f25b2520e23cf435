#pragma once
// How channels read their arguments: never an error, always a default.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;
using Args = std::vector<Json>;

// Argument n, or null when the list is shorter.
const Json& arg(const Args& args, std::size_t n);
std::string arg_text(const Args& args, std::size_t n);
// Digits without sign, fraction or exponent, as the reader produced them.
std::optional<std::uint64_t> non_negative_integer(const Json& value);
std::optional<std::uint64_t> arg_uint(const Args& args, std::size_t n);
// Only the JSON value true.
bool arg_flag(const Args& args, std::size_t n);
// The low 16 bits of a non-negative integer when they are not 0, else `fallback`.
std::uint16_t arg_port(const Args& args, std::size_t n, std::uint16_t fallback);
// The argument whole, handed on unchanged.
Json arg_item(const Args& args, std::size_t n);
// A line number from an integer or from the `id` of an object; 0 otherwise.
std::uint32_t parse_line_id(const Json& value);
