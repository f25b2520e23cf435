#pragma once
// The motion-JPEG body that the preview and the remote picture send: one part per
// frame of a capture subscription, for as long as the capture runs and the client
// stays. Browsers show a part only once the head of the part after it has come, so
// every picture is followed at once by the boundary and the next part's head: a
// still window's picture shows without waiting for a frame that may never come.
// That head goes out before its picture exists, so the parts carry no length; the
// boundary delimits them. While no frame comes the client's connection is watched,
// so a client that leaves is let go at once rather than at the next frame.
#include "base/runtime.hpp"
#include "preview/frame_broadcast.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <functional>

// What to write for one part: the bytes before the picture, the picture, the bytes after it.
using MjpegPieces = std::array<asio::const_buffer, 3>;
// Writes the pieces to the client; false when that failed.
using MjpegWrite = std::function<asio::awaitable<bool>(MjpegPieces)>;

enum class MjpegEnd { capture_ended, write_failed, client_left };

// The parts of `frames` through `write` until the capture ends (the closing boundary
// is written then), a write fails, or the client closes `socket`, which is read
// (and what the client still sends dropped) meanwhile.
asio::awaitable<MjpegEnd> stream_mjpeg(asio::ip::tcp::socket& socket, FrameSubscription& frames, MjpegWrite write);
