// Decodes one push frame the way the push connection does (frame, batch, every
// message) for a fixed time and prints the rate in MB/s of frame bytes.
// `decoder_bench write FILE` writes the frame it uses, for the reference program.
#include "tiktok/webcast_proto.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Writes seven bits at a time, lowest group first, with the high bit set on every byte but the
// last. 300 becomes AC 02: its low seven bits are 2C, plus 80, and the remaining 2 fits in the
// final byte. Zero skips the loop and still writes one byte.
void put_varint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// The key is the field number shifted past three bits of wire type; varint is type 0, so nothing
// is added. Field 5 gives the key byte 28.
void put_number(std::string& out, int field, std::uint64_t value)
{
    put_varint(out, static_cast<std::uint64_t>(field) << 3);
    put_varint(out, value);
}

// Wire type 2 serves strings and nested messages alike. The key can outgrow one byte: field 38
// gives 306, written as B2 02. The length counts bytes, not characters, so accented text is longer
// than it looks.
void put_bytes(std::string& out, int field, std::string_view bytes)
{
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    put_varint(out, bytes.size());
    out += bytes;
}

std::string common(std::string_view method, std::uint64_t id)
{
    std::string out;
    put_bytes(out, 1, method);
    put_number(out, 2, id);
    put_number(out, 3, 7312345678901234567ull);
    return out;
}

std::string user(std::uint64_t id)
{
    std::string image;
    put_bytes(image, 1, "https://p16-sign-sg.tiktokcdn.com/aweme/100x100/tos-alisg-avt-0068/7c2f1d0b9e8a4f6b.webp?x-expires=1700000000");
    std::string out;
    put_number(out, 1, id);
    put_bytes(out, 3, "Nguyễn Thị Minh Thư 🌸");
    put_bytes(out, 9, image);
    put_bytes(out, 38, "minhthu.2k5");
    return out;
}

// Built from the inside out, because each nested message needs its finished length written before
// it. Of the 40 messages, every fourth is a gift, making 10 gifts and 30 chats; 20 chats carry the
// English line and 10 the Vietnamese one. Everything is fixed, so each run decodes the same bytes.
std::string frame()
{
    std::string batch;
    for (int index = 0; index < 40; ++index) {
        std::string message;
        std::string method;
        if (index % 4 == 3) {
            method = "WebcastGiftMessage";
            std::string gift;
            put_bytes(gift, 2, "Hoa hồng");
            put_number(gift, 5, 5655);
            put_number(gift, 12, 1);
            put_bytes(gift, 16, "Rose");
            put_bytes(message, 1, common(method, 1000 + index));
            put_number(message, 2, 5655);
            put_number(message, 5, 3);
            put_bytes(message, 7, user(6800000000000000000ull + index));
            put_bytes(message, 15, gift);
        } else {
            method = "WebcastChatMessage";
            put_bytes(message, 1, common(method, 1000 + index));
            put_bytes(message, 2, user(6800000000000000000ull + index));
            put_bytes(message, 3, index % 2 ? "xin chào mọi người, hôm nay chơi gì vậy?" : "go go go team blue wins this round!!");
        }
        std::string base;
        put_bytes(base, 1, method);
        put_bytes(base, 2, message);
        put_number(base, 3, 1000 + index);
        // Repeating field 1 is how the batch holds a list: each pass appends one more entry.
        put_bytes(batch, 1, base);
    }
    put_bytes(batch, 2, "1700000000000_7312345678901234567_1_1");
    put_bytes(batch, 5, "internal_src:dim|wss_push_room_id:7312345678901234567|wss_push_did:7300000000000000000");
    put_number(batch, 9, 1);
    std::string out;
    put_number(out, 1, 42);
    put_number(out, 2, 7312345678901234000ull);
    put_bytes(out, 6, "pb");
    put_bytes(out, 7, "msg");
    put_bytes(out, 8, batch);
    return out;
}

// Everything the push path reads; the sum keeps the work from being optimised away.
std::size_t decode_all(std::string_view bytes)
{
    std::size_t seen = 0;
    auto pushed = webcast::decode_push_frame(bytes);
    if (!pushed)
        return 0;
    auto batch = webcast::decode_fetch_result(pushed->payload);
    if (!batch)
        return 0;
    for (auto const& message : batch->messages) {
        if (message.method == "WebcastChatMessage") {
            if (auto chat = webcast::decode_chat_message(message.payload))
                seen += chat->content.size();
        } else if (auto gift = webcast::decode_gift_message(message.payload)) {
            // The chat branch adds text length and this one adds a count, so both kinds of decoded
            // message feed the result.
            seen += static_cast<std::size_t>(gift->repeat_count);
        }
    }
    return seen;
}

} // namespace

int main(int argc, char** argv)
{
    auto bytes = frame();
    // Two arguments select writing; a single argument is the running time in milliseconds, and
    // none means 1000.
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
        std::ofstream(argv[2], std::ios::binary) << bytes;
        return 0;
    }
    using clock = std::chrono::steady_clock;
    auto limit = std::chrono::milliseconds(argc == 2 ? std::atoi(argv[1]) : 1000);
    std::size_t sink = 0, rounds = 0;
    auto start = clock::now();
    while (clock::now() - start < limit) {
        // Reading the clock once per 100 decodes keeps its cost out of the rate. The loop can
        // therefore overrun the limit by up to one such group, which is why the elapsed time is
        // measured again afterwards.
        for (int index = 0; index < 100; ++index)
            sink += decode_all(bytes);
        rounds += 100;
    }
    double seconds = std::chrono::duration<double>(clock::now() - start).count();
    // A frame of 10,000 bytes decoded 50,000 times in one second would print 500.0, with a
    // megabyte taken as a million bytes.
    std::printf("%.1f\n", static_cast<double>(bytes.size()) * rounds / seconds / 1e6);
    return sink == 0; // a frame that no longer decodes fails loudly
}
