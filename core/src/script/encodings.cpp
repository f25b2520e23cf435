/*
 * Converts bytes to base64 text and back in groups of 24 bits, where three bytes stand against
 * four symbols of six bits. The encoder pads a short last group with "=", and the decoder takes
 * only text with that padding and zero spare bits. The encoder reads its symbols from the table
 * here while the decoder asks base64_symbol_value, so the two must agree on the alphabet.
 */
#include "script/encodings.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols, the exact final length.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two symbols, the second with four zero bits at its end: 0x4D splits into 19
    // and 16, giving "TQ==".
    if (rest == 1) {
        std::uint32_t group = bytes[i] << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    text = trim_unicode_space(text);
    std::vector<std::uint8_t> out;
    if (text.empty())
        return out;
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    if (pad > 2)
        return std::nullopt;
    auto data = text.substr(0, text.size() - pad);
    out.reserve(data.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : data) {
        int value = base64_symbol_value(c);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        // Emptying the group after four symbols keeps `bits` within 24 bits, so the shift never
        // pushes data out.
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // What is left is the last group: 2 or 3 symbols, matching the padding.
    if (count == 2) {
        // Two symbols carry 12 bits: one byte and four spare bits that must be zero. "TR==" is
        // refused because R is 17, which leaves a 1 in the spare bits.
        if (pad != 2 || (bits & 0x0F) != 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(bits >> 4));
    } else if (count == 3) {
        if (pad != 1 || (bits & 0x03) != 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (count != 0 || pad != 0) {
        return std::nullopt;
    }
    return out;
}
