#pragma once
// The socket under a WebSocket session. It watches the frame headers going by on
// their way to the WebSocket layer, which has a limit per message but none per
// frame, and fails the read as soon as a frame announces more than its limit.
// The first thing written is the handshake answer; the layer puts its own `Server`
// header into it whatever the caller asks, and this stream leaves that line out.
// Beside the layer's own writes (pongs, closes) the session writes its text frames
// here directly, many in one write; each write goes whole and alone (see `writing_`).
#include "base/task.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The handshake answer without its "Server:" header line.
inline std::string without_server_header(std::string head)
{
    auto end = head.find("\r\n\r\n");
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at < end; at = head.find("\r\n", at + 2)) {
        std::string_view line = std::string_view(head).substr(at + 2);
        if (line.size() >= 7 && (line.starts_with("Server:") || line.starts_with("server:"))) {
            auto next = head.find("\r\n", at + 2);
            head.erase(at, next - at);
            break;
        }
    }
    return head;
}

// Follows a client's frames byte by byte: header, then payload to skip.
class FrameWatch {
public:
    explicit FrameWatch(std::uint64_t frame_limit)
        : frame_limit_(frame_limit)
    {
    }

    // False once a frame header announces a payload above the limit.
    bool feed(const unsigned char* bytes, std::size_t count)
    {
        while (count > 0) {
            if (payload_left_ > 0) {
                auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, count));
                payload_left_ -= skipped;
                bytes += skipped;
                count -= skipped;
                continue;
            }
            header_[have_++] = *bytes++;
            --count;
            if (have_ == 2)
                need_ = 2 + length_bytes() + ((header_[1] & 0x80) ? 4 : 0);
            if (have_ >= 2 && have_ == need_) {
                auto length = payload_length();
                have_ = 0;
                need_ = 2;
                if (length > frame_limit_)
                    return false;
                payload_left_ = length;
            }
        }
        return true;
    }

private:
    std::size_t length_bytes() const
    {
        auto short_length = header_[1] & 0x7F;
        return short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    }
    std::uint64_t payload_length() const
    {
        auto short_length = header_[1] & 0x7F;
        if (short_length < 126)
            return short_length;
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < length_bytes(); ++i)
            length = (length << 8) | header_[2 + i];
        return length;
    }

    std::uint64_t frame_limit_;
    std::array<unsigned char, 14> header_ {};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t payload_left_ = 0;
};

class FrameLimitStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;
    using next_layer_type = asio::ip::tcp::socket;
    using lowest_layer_type = asio::ip::tcp::socket;

    // `early_bytes` were read with the upgrade request and belong to the WebSocket.
    FrameLimitStream(asio::ip::tcp::socket socket, std::string early_bytes, std::uint64_t frame_limit)
        : socket_(std::move(socket))
        , turn_(socket_.get_executor())
        , early_(std::move(early_bytes))
        , watch_(frame_limit)
    {
        turn_.expires_at(asio::steady_timer::time_point::max());
    }

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_; }

    template<class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        enum class Step { start, early, read };
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, step = Step::start](auto& self, boost::system::error_code error = {}, std::size_t count = 0) mutable {
                if (step == Step::start) {
                    if (!early_.empty()) {
                        // Completing inside the initiating call is not allowed; come back through the executor.
                        step = Step::early;
                        asio::post(socket_.get_executor(), std::move(self));
                        return;
                    }
                    step = Step::read;
                    socket_.async_read_some(buffers, std::move(self));
                    return;
                }
                if (step == Step::early) {
                    count = asio::buffer_copy(buffers, asio::buffer(early_));
                    early_.erase(0, count);
                }
                if (!error && !inspect(buffers, count))
                    error = asio::error::message_size;
                self.complete(error, count);
            },
            token, socket_);
    }

    template<class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        if (answer_written_)
            return async_write_whole(buffers, true, std::forward<Token>(token));
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false, given = std::size_t(0), head = std::shared_ptr<std::string>()](
                auto& self, boost::system::error_code error = {}, std::size_t count = 0) mutable {
                if (!started) {
                    // The whole answer goes at once, and counts as the bytes we were given.
                    started = true;
                    answer_written_ = true;
                    given = asio::buffer_size(buffers);
                    head = std::make_shared<std::string>(without_server_header(boost::beast::buffers_to_string(buffers)));
                    asio::async_write(socket_, asio::buffer(*head), std::move(self));
                    return;
                }
                self.complete(error, error ? count : given);
            },
            token, socket_);
    }

    // Whole WebSocket frames of the session's own, written between the layer's frames.
    // Fails with `operation_aborted`, writing nothing, once the layer has sent its close.
    template<class Buffers, class Token>
    auto async_write_frames(const Buffers& buffers, Token&& token)
    {
        return async_write_whole(buffers, false, std::forward<Token>(token));
    }

    // A close frame with `code` of our own, for when the layer can send none: it gives up
    // the stream once its read fails on a frame over the limit. Like the layer's close it
    // is the last frame; the session's frames after it are refused.
    template<class Token>
    auto async_write_close(std::uint16_t code, Token&& token)
    {
        close_frame_ = { 0x88, 0x02, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF) };
        return async_write_whole(asio::buffer(close_frame_), true, std::forward<Token>(token));
    }

private:
    // Waits its turn, then writes every byte before the next write may start: a frame
    // of one writer never has bytes of the other's inside it. The layer hands over
    // whole frames, each write of its own starting one.
    template<class Buffers, class Token>
    auto async_write_whole(const Buffers& buffers, bool from_layer, Token&& token)
    {
        enum class Step { start, turn, written };
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, from_layer, step = Step::start](auto& self, boost::system::error_code error = {}, std::size_t count = 0) mutable {
                if (step == Step::written) {
                    writing_ = false;
                    if (waiting_ > 0)
                        turn_.cancel_one();
                    self.complete(error, count);
                    return;
                }
                if (step == Step::turn)
                    --waiting_;
                bool refused = !from_layer && close_sent_;
                if (refused && step == Step::turn) {
                    self.complete(asio::error::operation_aborted, 0);
                    return;
                }
                if (writing_ || refused) {
                    // Refused at the start, it still completes through the executor.
                    ++waiting_;
                    step = Step::turn;
                    if (writing_)
                        turn_.async_wait(std::move(self));
                    else
                        asio::post(socket_.get_executor(), std::move(self));
                    return;
                }
                writing_ = true;
                if (from_layer && starts_close_frame(buffers))
                    close_sent_ = true;
                step = Step::written;
                asio::async_write(socket_, buffers, std::move(self));
            },
            token, socket_);
    }

    template<class Buffers>
    static bool starts_close_frame(const Buffers& buffers)
    {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer piece(*it);
            if (piece.size() > 0)
                return (*static_cast<const unsigned char*>(piece.data()) & 0x0F) == 0x08;
        }
        return false;
    }

    template<class Buffers>
    bool inspect(const Buffers& buffers, std::size_t count)
    {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count > 0; ++it) {
            asio::const_buffer piece(*it);
            auto used = std::min(piece.size(), count);
            if (!watch_.feed(static_cast<const unsigned char*>(piece.data()), used))
                return false;
            count -= used;
        }
        return true;
    }

    asio::ip::tcp::socket socket_;
    asio::steady_timer turn_; // never expires; a finished write cancels one waiter
    std::size_t waiting_ = 0;
    bool writing_ = false;
    bool close_sent_ = false;
    std::string early_;
    FrameWatch watch_;
    bool answer_written_ = false;
    std::array<unsigned char, 4> close_frame_ {}; // the one of async_write_close, while it goes out
};

// How the WebSocket layer closes the connection under the stream: as for a plain socket.
inline void teardown(boost::beast::role_type role, FrameLimitStream& stream, boost::system::error_code& error)
{
    boost::beast::websocket::teardown(role, stream.next_layer(), error);
}

template<class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitStream& stream, Handler&& handler)
{
    boost::beast::websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
