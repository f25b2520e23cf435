#include "preview/capture.hpp"

std::optional<CaptureWindow> game_window_capture_target(std::uint32_t)
{
    return std::nullopt;
}

FrameSubscription start_capture_session(const CaptureWindow&, CaptureMode, std::optional<std::uint32_t>)
{
    return make_frame_broadcast().second;
}

std::uint32_t rounded_capture_width(std::uint32_t width)
{
    return width;
}
