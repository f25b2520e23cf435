// A JSON-RPC call as a client sends it, and the reply built from it: the reply must
// read back as JSON carrying the same id.
#include "commands/rpc_request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = read_rpc_request(text);
    auto reply = rpc_reply_text(request.id_text, Json(request.params));
    auto back = parse_json_keeping_wide_member(reply, "id");
    if (!back || !back->value.is_object())
        std::abort();
    std::string id_back = back->wide_integer ? *back->wide_integer : json_dump(back->value["id"]);
    if (id_back != request.id_text)
        std::abort();
    return 0;
}
