#pragma once
// The caps of remote viewing: connections in all and from one address, viewers of one line on each route, and capture
// threads of one window (a start that hangs keeps its thread, so they could
// otherwise pile up). A slot is held for as long as its viewer or thread lives.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

enum class ViewerRoute { video, sound };

// Nothing when the server, or the peer's address, holds its full number of connections.
std::shared_ptr<void> take_connection_place(const boost::asio::ip::address& peer);
// Nothing when the line has its full number of viewers on that route.
std::shared_ptr<void> take_viewer_slot(ViewerRoute route, std::uint32_t line);
// Nothing when the window has its full number of running captures.
std::shared_ptr<void> take_capture_slot(std::uint32_t line, int window);

inline constexpr std::string_view too_many_viewers_text = "Line này đã đủ người xem từ máy khác, hãy thử lại sau.";
inline constexpr std::string_view too_many_captures_text = "quá nhiều luồng thu cho cửa sổ này";
