#include "ttview/network_capture.hpp"

#include "ttview/capture_forwarding.hpp"
#include "ttview/capture_state.hpp"
#include "ttview/captured_response.hpp"

#include <array>
#include <optional>

namespace {

const Json& member(const Json& value, const char* key)
{
    static const Json none;
    if (!value.is_object())
        return none;
    auto found = value.find(key);
    return found == value.end() ? none : *found;
}

std::string text_of(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

Json video_block_params(bool on)
{
    return Json::parse(blocked_video_patterns(on));
}

void navigate(CaptureTarget& target, const std::string& address)
{
    target.send("", "Page.navigate", { { "url", address } });
}

// New targets wait for us at their start, so their first requests and sockets are
// seen too; their own children (a worker's workers) wait the same way. A target
// takes a session's commands in order, so the last one lets it run once it follows
// the network.
Json auto_attach_params()
{
    return { { "autoAttach", true }, { "waitForDebuggerOnStart", true }, { "flatten", true } };
}

void on_target_attached(CaptureTarget& target, const Json& params)
{
    std::string session = text_of(member(params, "sessionId"));
    if (session.empty())
        return;
    target.send(session, "Network.enable", { { "maxResourceBufferSize", 10485760 } });
    target.send(session, "Network.setBlockedURLs", video_block_params(block_video_enabled()));
    target.send(session, "Target.setAutoAttach", auto_attach_params());
    target.send(session, "Runtime.runIfWaitingForDebugger", Json::object());
}

void on_websocket_frame(std::uint32_t line, const Json& params)
{
    const Json& response = member(params, "response");
    const Json& opcode = member(response, "opcode");
    if (!opcode.is_number_integer() || opcode.get<std::int64_t>() != 2)
        return;
    std::string payload = text_of(member(response, "payloadData"));
    if (payload.empty())
        return;
    forward_capture_to_core(line, "live.wvPacket", { { "b64", std::move(payload) } });
}

void on_response_received(std::uint32_t line, const Json& params, const std::string& session)
{
    std::string address = text_of(member(member(params, "response"), "url"));
    if (!tracked_response(address))
        return;
    std::string request = text_of(member(params, "requestId"));
    if (request.empty())
        return;
    with_capture_state([&](TiktokCaptureTable& table) {
        auto found = table.find(line);
        if (found == table.end())
            return;
        auto& pending = found->second.pending;
        // Requests that never finish stay until the capture changes; the page may not make that many.
        if (pending.size() >= capture_pending_limit && !pending.contains({ session, request }))
            pending.erase(pending.begin());
        pending[{ session, request }] = std::move(address);
    });
}

void on_loading_finished(CaptureTarget& target, std::uint32_t line, const Json& params, const std::string& session)
{
    std::string request = text_of(member(params, "requestId"));
    std::optional<std::string> address;
    with_capture_state([&](TiktokCaptureTable& table) {
        auto found = table.find(line);
        if (found == table.end())
            return;
        auto entry = found->second.pending.find({ session, request });
        if (entry == found->second.pending.end())
            return;
        address = std::move(entry->second);
        found->second.pending.erase(entry);
    });
    if (!address)
        return;
    CaptureBodyRequest body { std::move(*address), line };
    target.request(session, "Network.getResponseBody", { { "requestId", request } },
                   [body = std::move(body)](bool failed, const std::string& result) {
                       handle_captured_response(body, failed, result);
                   });
}

}

bool tracked_response(std::string_view address)
{
    static constexpr std::array<std::string_view, 4> kinds = { "/webcast/im/fetch", "/api-live/user/room",
                                                                "/webcast/room/enter", "/webcast/gift/list" };
    for (auto kind : kinds)
        if (address.find(kind) != std::string_view::npos)
            return true;
    return false;
}

void setup_cdp_capture(CaptureTarget& target, const std::string& address, std::uint32_t)
{
    bool block = block_video_enabled();
    // A navigation that overtakes these answers starts the page in a new renderer
    // that does not follow the network yet: its first requests (the room lookup)
    // would go unseen and their bodies could not be asked for.
    target.send_and_wait("", "Network.enable", { { "maxResourceBufferSize", 10485760 }, { "maxTotalBufferSize", 52428800 } });
    target.send_and_wait("", "Network.setBlockedURLs", video_block_params(block));
    target.send_and_wait("", "Target.setAutoAttach", auto_attach_params());
    if (!address.empty())
        navigate(target, address);
}

void retarget_capture_view(CaptureTarget& target, const std::string& address, bool block_video)
{
    // The new page's renderer takes the blocking list it finds at the start.
    target.send_and_wait("", "Network.setBlockedURLs", video_block_params(block_video));
    navigate(target, address);
}

void apply_video_block(CaptureTarget& target, bool on)
{
    target.send("", "Network.setBlockedURLs", video_block_params(on));
}

void on_capture_event(CaptureTarget& target, std::uint32_t line, const std::string& method, const Json& params,
                      const std::string& session)
{
    if (method == "Target.attachedToTarget")
        on_target_attached(target, params);
    else if (method == "Network.webSocketFrameReceived")
        on_websocket_frame(line, params);
    else if (method == "Network.responseReceived")
        on_response_received(line, params, session);
    else if (method == "Network.loadingFinished")
        on_loading_finished(target, line, params, session);
}
