/*
 * Serves one viewer's sound from a shared capture. stream_line_audio looks for a running capture
 * with the same window and source, or starts one on its own thread and waits for its reply; then
 * it sends the rate as text and runs a reading and a sending loop side by side. Each loop ends the
 * other: reading interrupts the receiver, sending closes the socket. Captures are shared between
 * viewers through the registry, while each viewer has its own receiver.
 */
#include "remote/audio_stream.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "remote/audio_records.hpp"
#include "remote/remote_limits.hpp"
#include "remote/repeat_gate.hpp"
#include "remote/sound_server.hpp"
#include "remote/window_capture.hpp"
#include "windows/game_windows.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A capture that has not answered by then is given up: FW_REMOTE_CAPTURE_START_MS (10 s).
std::chrono::milliseconds start_limit()
{
    return environment::remote_capture_start();
}

// Closes the TCP socket at once, without a WebSocket closing handshake; this makes pending reads
// and writes fail and so ends their loops.
void close_connection(RemoteSocket& ws)
{
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}

// 0 stands for no window or no browser process; it is also a valid part of the token.
int window_process(std::uint32_t line)
{
    auto window = find_game_window(line);
    return window && window->browser ? window->browser->pid : 0;
}

// The capture slot moves into the thread with the job and is given back when the thread's function
// is destroyed, not when the viewer leaves.
std::expected<void, std::string> start_capture_thread(AudioCaptureJob job, std::shared_ptr<void> slot)
{
    std::string name = fmt::format("audio-line-{}", job.line).substr(0, 15);
    try {
        std::thread thread([job = std::move(job), slot = std::move(slot), name]() mutable {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            capture_process_audio(std::move(job));
        });
        // Nobody joins the thread; it reports through the job's reply and ends by itself.
        thread.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
    return {};
}

// Takes a capture slot, starts the thread and waits for the first of its reply or the time limit.
// Only a capture that reported success enters the registry, so other viewers cannot join one that
// is still starting.
asio::awaitable<std::expected<JoinedCapture, std::string>> start_capture(std::uint32_t line, int window,
                                                                         const std::string& source, const std::string& token)
{
    auto slot = take_capture_slot(line, window);
    if (!slot)
        co_return std::unexpected(std::string(too_many_captures_text));
    ChunkSender sender = make_chunk_channel();
    // Must exist before the thread starts: a capture with no receivers drops its chunks and may
    // end at once. On each failed return it is destroyed, which also tells a late capture that
    // nobody listens.
    auto receiver = std::make_unique<ChunkReceiver>(sender);
    auto replies = make_capture_reply_channel();
    AudioCaptureJob job { source, token, sender, window, CaptureStartReply(replies), line };
    if (auto started = start_capture_thread(std::move(job), std::move(slot)); !started)
        co_return std::unexpected(started.error());

    asio::steady_timer limit(co_await asio::this_coro::executor, start_limit());
    // as_tuple returns errors as values, so a closed channel ends the wait instead of throwing.
    auto outcome = co_await (replies->async_receive(asio::as_tuple(asio::use_awaitable))
                             || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // From here on a late reply finds the channel closed and is dropped.
    replies->close();
    if (outcome.index() == 1)
        co_return std::unexpected(std::string(capture_ended_unreported_text));
    auto [error, reply] = std::get<0>(std::move(outcome));
    if (error)
        co_return std::unexpected(std::string(capture_ended_unreported_text));
    if (auto* failed = std::get_if<CaptureFailed>(&reply))
        co_return std::unexpected(failed->message);
    auto& started = std::get<CaptureStarted>(reply);
    // The registry's copy of the sender counts as a publisher. Receivers see the channel end only
    // when this entry is gone as well as the capture's own handles.
    insert_capture_entry(line, AudioCaptureEntry { token, started.label, std::move(sender), started.rate });
    co_return JoinedCapture { started.rate, started.label, std::move(receiver) };
}

// What the viewer sends is thrown away. The read is still needed, since it notices the viewer
// leaving and lets the WebSocket layer answer pings and close frames.
asio::awaitable<void> read_viewer(std::shared_ptr<RemoteSocket> ws, ChunkReceiver& receiver)
{
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, count] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
            log_app_connection_error(error, "[Máy xa] Phiên tiếng hỏng khi đọc");
            break;
        }
        // Without this the buffer would grow with each message.
        buffer.consume(buffer.size());
    }
    receiver.interrupt();
}

asio::awaitable<void> send_chunks(std::shared_ptr<RemoteSocket> ws, ChunkReceiver& receiver)
{
    ws->binary(true);
    asio::steady_timer limit(ws->get_executor());
    // The timer's handler must not keep the connection alive, so it holds a weak pointer.
    std::weak_ptr<RemoteSocket> weak = ws;
    for (;;) {
        auto chunk = co_await receiver.next();
        if (!chunk)
            break;
        // Starts afresh for each chunk: it limits one write, not the whole session. When it runs
        // out, closing the socket makes the stuck write fail and the loop end.
        limit.expires_after(environment::remote_write_limit());
        limit.async_wait([weak](boost::system::error_code error) {
            // A cancelled or restarted timer also calls its handler; that is no timeout.
            if (error == asio::error::operation_aborted)
                return;
            if (auto held = weak.lock())
                close_connection(*held);
        });
        auto [error, written] = co_await ws->async_write(asio::buffer(**chunk), asio::as_tuple(asio::use_awaitable));
        limit.cancel();
        if (error) {
            log_app_connection_error(error, "[Máy xa] Phiên tiếng hỏng khi gửi");
            break;
        }
    }
    // Ends the reading side too; no close message is sent.
    close_connection(*ws);
}

} // namespace

asio::awaitable<void> stream_line_audio(std::shared_ptr<RemoteSocket> ws, std::uint32_t line, std::string source,
                                        std::shared_ptr<void> slot)
{
    int window = window_process(line);
    // A window with process 4321 and source "abc" gives "4321|abc". A reopened window has another
    // process id, so its viewers do not join the capture of the old one.
    std::string token = fmt::format("{}|{}", window, source);
    auto joined = join_running_capture(line, token);
    if (!joined) {
        // Drops only the registry's handle; viewers of the earlier capture keep their receivers on
        // its ring.
        remove_capture_entry(line);
        auto started = co_await start_capture(line, window, source, token);
        if (!started) {
            // A missing sound server has its own line, written once until it comes back.
            if (started.error() != no_sound_server_text)
                log_capture_failure(fmt::format("[Máy xa] Không thu được tiếng Line {}: {}", line, started.error()));
            nlohmann::json message = { { "error", started.error() } };
            ws->text(true);
            // The error text may come from outside and hold broken UTF-8; replace puts in a
            // substitute character where dump would otherwise throw.
            auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            close_connection(*ws);
            co_return;
        }
        joined = std::move(*started);
    }
    append_app_log(fmt::format("[Máy xa] Line {} gửi tiếng từ: {} ({} Hz)", line, joined->label, joined->rate));
    // The rate goes first, because the binary chunks carry no format of their own. Chunks
    // published during this write wait in the ring, up to 64 × 20 ms = 1.28 s.
    std::string announce = fmt::format("{{\"rate\":{}}}", joined->rate);
    ws->text(true);
    auto [error, written] = co_await ws->async_write(asio::buffer(announce), asio::as_tuple(asio::use_awaitable));
    if (error) {
        close_connection(*ws);
        co_return;
    }
    // Waits for both loops, so neither outlives the receiver they share by reference.
    co_await (read_viewer(ws, *joined->receiver) && send_chunks(ws, *joined->receiver));
}
