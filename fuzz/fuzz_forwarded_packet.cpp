// A packet that the desktop program forwarded from the live page: raw bytes and its Base64 text.
#include "tiktok/forwarded_packet.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    SeenSet seen;
    (void)decode_forwarded_packet(bytes, seen);
    // A second pass meets every key already seen.
    (void)decode_forwarded_packet(bytes, seen);
    (void)decode_forwarded_text(bytes, seen);
    return 0;
}
