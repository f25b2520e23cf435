// A push frame as it comes off the live room's socket, and the messages it may carry.
#include "tiktok/webcast_proto.hpp"

#include <cstddef>
#include <cstdint>

// Takes one input through both layers. Each message goes to all seven decoders whatever its method
// says, so a decoder also meets payloads shaped for another one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A frame that is refused still has its error text built, so that path is exercised as well.
    // The input need only be handled without a crash; no result is compared.
    if (auto frame = webcast::decode_push_frame(bytes)) {
        if (auto fetched = webcast::decode_fetch_result(frame->payload)) {
            for (const auto& message : fetched->messages) {
                (void)webcast::decode_chat_message(message.payload);
                (void)webcast::decode_gift_message(message.payload);
                (void)webcast::decode_like_message(message.payload);
                (void)webcast::decode_social_message(message.payload);
                (void)webcast::decode_room_user_seq(message.payload);
                (void)webcast::decode_control(message.payload);
                (void)webcast::decode_user_only(message.payload);
            }
        }
    } else {
        (void)frame.error().text();
    }
    return 0;
}
