/*
 * Turns plain values into the bytes a live-room server would send, for the tests to feed to the
 * decoders. Each field is a varint key followed by a varint value or by a length and its bytes, so
 * messages nest by passing one result in as the value of another and grow by joining strings.
 */
#include "wire_writer.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cctype>

namespace tiktok_test {

std::string gzip_bytes(std::string_view bytes)
{
    z_stream stream {};
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, because a single deflate call has to finish the stream.
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

namespace pb {

std::string varint(std::uint64_t value)
{
    std::string out;
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
    // 02.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

std::string key(std::uint32_t field, int wire)
{
    return varint((static_cast<std::uint64_t>(field) << 3) | static_cast<unsigned>(wire));
}

std::string number(std::uint32_t field, std::uint64_t value)
{
    return key(field, 0) + varint(value);
}

std::string bytes(std::uint32_t field, std::string_view value)
{
    return key(field, 2) + varint(value.size()) + std::string(value);
}

std::string hex(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out += fmt::format("{:02X}", c);
    }
    return out;
}

std::string unhex(std::string_view text)
{
    std::string out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    // An odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace pb

} // namespace tiktok_test
