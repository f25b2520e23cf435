#pragma once
// Builds live-room inputs by hand: protobuf fields and gzip data. Kept apart from the
// fakes so the decoder tests need nothing of the runtime.
#include <cstdint>
#include <string>
#include <string_view>

namespace tiktok_test {

// gzip data of `bytes` (one member).
std::string gzip_bytes(std::string_view bytes);

// A tiny protobuf writer for building test inputs by hand.
namespace pb {
std::string varint(std::uint64_t value);
std::string key(std::uint32_t field, int wire);
std::string number(std::uint32_t field, std::uint64_t value);
std::string bytes(std::uint32_t field, std::string_view value);
std::string hex(std::string_view bytes); // "08 07 10 01"
std::string unhex(std::string_view text);
} // namespace pb

} // namespace tiktok_test
