#pragma once
// What a fetched body of the live page means to the core: the room's packets,
// its state, or the gift list. Every body gives at most one item.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

struct CaptureBodyRequest {
    std::string address;
    std::uint32_t line = 0;
};

struct CapturedItem {
    std::string method;
    Json params;
};

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Nothing for a text that is not standard base64 with its padding.
std::optional<std::string> base64_decode(std::string_view text);

// The item a body gives, before its `sid` is added; nothing when it gives none.
std::optional<CapturedItem> captured_item(std::string_view address, bool failed, std::string_view result);
// Forwards the item of one completed body request to the line's core.
void handle_captured_response(const CaptureBodyRequest& request, bool failed, std::string_view result);
