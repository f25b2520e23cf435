#pragma once
// The DevTools capture of a view's traffic: a view is muted, its network
// followed, the live video blocked when asked, and its child targets (workers,
// frames) attached; binary WebSocket frames go to the core at once, and the
// bodies of the live room's responses once they have loaded.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

using Json = nlohmann::ordered_json;

// What the capture needs of a view's browser. The session "" is the page itself.
class CaptureTarget {
public:
    virtual ~CaptureTarget() = default;
    virtual void send(const std::string& session, const std::string& method, Json params) = 0;
    // Sends and blocks until the browser has answered (or has ended); the answer is not looked at.
    virtual void send_and_wait(const std::string& session, const std::string& method, Json params) = 0;
    // `done` gets whether the command failed and the result object's JSON text.
    using BodyHandler = std::function<void(bool failed, const std::string& result)>;
    virtual void request(const std::string& session, const std::string& method, Json params, BodyHandler done) = 0;
};

// The most responses of one line that wait for their body.
inline constexpr std::size_t capture_pending_limit = 1024;

// Whether an address is one of the live room's responses whose body is fetched.
bool tracked_response(std::string_view address);

// The commands a new view gets, then the page it loads (nothing for ""). Both
// block until the browser has taken the commands, so they run off the reading thread.
void setup_cdp_capture(CaptureTarget& target, const std::string& address, std::uint32_t line);
void retarget_capture_view(CaptureTarget& target, const std::string& address, bool block_video);
void apply_video_block(CaptureTarget& target, bool on);
// One DevTools event of a view, with the session it came in ("" for the page).
void on_capture_event(CaptureTarget& target, std::uint32_t line, const std::string& method, const Json& params,
                      const std::string& session);
