#include "runtime/port_binding.hpp"

#include "base/log.hpp"
#include "commands/line_status.hpp"
#include "lines/line_jobs.hpp"
#include "platform/free_port.hpp"
#include "server/serve_line.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <expected>

// The first step that fails skips the rest and its error is returned; the acceptor's destructor
// then closes a socket that was already open.
std::expected<asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(asio::io_context& context, std::uint16_t port)
{
    asio::ip::tcp::acceptor listener(context);
    boost::system::error_code error;
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    listener.open(endpoint.protocol(), error);
    // Must come before bind to have an effect. On Linux it lets a restarted core take a port whose
    // old connections are still in TIME_WAIT, while a port with a live listener still gives
    // address_in_use.
    if (!error)
        listener.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        listener.bind(endpoint, error);
    if (!error)
        listener.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::unexpected(error);
    return listener;
}

asio::awaitable<bool> start_line_server(LineRef line)
{
    bool freeing_tried = false;
    for (;;) {
        auto listener = bind_listener(core_runtime(), line->port);
        if (listener) {
            auto [sender, receiver] = make_reply_slot<Signal>();
            {
                // Declared before the guard so that it is destroyed after the lock is released:
                // dropping an older sender then happens outside the lock.
                std::optional<ReplySender<Signal>> previous;
                std::lock_guard guard(line->server_stop.lock);
                previous = std::exchange(line->server_stop.value, std::move(sender));
            }
            spawn_task(serve_line(std::move(*listener), line, std::move(receiver)));
            co_return true;
        }
        bool in_use = listener.error() == asio::error::address_in_use;
        if (line->id == 1) {
            // The flag allows one retry; if the port is still in use the second time, control
            // falls through to the warning and false.
            if (in_use && !freeing_tried) {
                freeing_tried = true;
                log_line("log", fmt::format("[Cổng {}] Đang bị giữ (thường là lõi cũ còn chạy) -> tắt nó rồi chạy lại...", line->port));
                auto stop_old = [port = line->port] { stop_old_core_on_port(port); };
                co_await run_blocking(std::move(stop_old));
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
                co_await pause.async_wait(asio::use_awaitable);
                continue;
            }
            if (in_use)
                log_line("warn", fmt::format("\n[LỖI] Cổng {} đang bị chương trình khác giữ. Tắt chương trình đó rồi mở lại Fernwick.\n", line->port));
            else
                log_line("warn", listener.error().message());
            co_return false;
        }
        auto text = in_use ? fmt::format("Cổng {} đang bị chương trình khác giữ", line->port) : listener.error().message();
        log_line("warn", text);
        // Set before the job is posted, so the status published on the line's thread already finds
        // the text.
        line->shared->port_error.set(text);
        // Republished, so that lines.list shows the reason in the line's summary.
        post_line_job(*line, [](LineEngine& engine) { publish_line_status(engine); });
        co_return false;
    }
}
