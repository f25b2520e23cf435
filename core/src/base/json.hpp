#pragma once
// JSON values keep key order and the three number kinds apart; these are the
// conversions every subsystem uses, with one defined answer for every input.
#include "base/json_object.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Json = nlohmann::basic_json<IndexedObject>;

// Parses one whole JSON value. Nesting of 128 levels or more is refused;
// a repeated key keeps its first place and its last value.
// Text after the value is refused, a NUL byte included.
std::optional<Json> parse_json(std::string_view text);

// The reader holds an integer too wide for 64 bits as the nearest double. For a message
// whose `member` must come back as sent, this also keeps that member's digits.
struct JsonWithWideMember {
    Json value;
    std::optional<std::string> wide_integer; // the top-level `member`, when such an integer
};
std::optional<JsonWithWideMember> parse_json_keeping_wide_member(std::string_view text, std::string_view member);

// Empties an array or object from its leaves up, freeing as it goes and taking no memory.
// A large value given up because memory ran out must go this way: its own destructor
// first gathers the members of each array and object in a new list, and a destructor
// that cannot have that memory ends the process. Recurses as deep as the value is nested.
void release_json_in_place(Json& value) noexcept;

// Serialises with our number forms (3 vs 3.0, 1e16, 1.5e-6); indent < 0 is compact.
std::string json_dump(const Json& value, int indent = -1);
// The compact json_dump of `value` added to the end of `out`.
void json_append(std::string& out, const Json& value);
// A string as json_dump writes it, quotes and escapes included, added to the end of `out`.
void json_append_string(std::string& out, std::string_view text);

double json_to_f64(const Json& value);
std::string json_to_text(const Json& value);
bool json_truthy(const Json& value);
void merge_json_object(Json& target, const Json& source);
void merge_json_object(Json& target, Json&& source);
// Makes room for `more` members of an object at once (see json.cpp).
void reserve_json_members(Json& object, std::size_t more);
std::vector<std::string> json_values_to_texts(const Json& values);

std::optional<Json> read_json_file(const std::filesystem::path& path);
Json read_json_object_file(const std::filesystem::path& path, Json defaults);
// A double as json_to_text prints it: plain notation for 1e-5 <= |x| < 1e16, else scientific.
std::string format_double(double value);

// Non-negative whole number without fraction or exponent, as written in the text.
std::optional<std::uint64_t> json_whole_number(const Json& value);
