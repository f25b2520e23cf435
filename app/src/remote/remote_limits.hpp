#pragma once
// The caps of remote viewing: viewers of one line on each route, and capture
// threads of one window (a start that hangs keeps its thread, so they could
// otherwise pile up). A slot is held for as long as its viewer or thread lives.
#include <cstdint>
#include <memory>
#include <string_view>

enum class ViewerRoute { video, sound };

// Nothing when the line has its full number of viewers on that route.
std::shared_ptr<void> take_viewer_slot(ViewerRoute route, std::uint32_t line);
// Nothing when the window has its full number of running captures.
std::shared_ptr<void> take_capture_slot(std::uint32_t line, int window);

inline constexpr std::string_view too_many_viewers_text = "Line này đã đủ người xem từ máy khác, hãy thử lại sau.";
inline constexpr std::string_view too_many_captures_text = "quá nhiều luồng thu cho cửa sổ này";
