#include "runtime/lines_admin.hpp"

#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "commands/line_status.hpp"
#include "lines/registry.hpp"
#include "runtime/line_start.hpp"
#include "runtime/port_binding.hpp"
#include "script/line_wiring.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

// Adds and removes wait on ports, threads and files; one at a time keeps two adds from
// taking the same id or port, and every save of lines.json in step with the registry.
class AdminTurn {
public:
    static asio::awaitable<AdminTurn> take()
    {
        co_await gate().async_send(boost::system::error_code {}, asio::use_awaitable);
        co_return AdminTurn();
    }
    AdminTurn(AdminTurn&& other) noexcept
        : held_(std::exchange(other.held_, false))
    {
    }
    AdminTurn& operator=(AdminTurn&&) = delete;
    ~AdminTurn() { release(); }
    void release()
    {
        if (std::exchange(held_, false))
            gate().try_receive([](boost::system::error_code) {});
    }

private:
    AdminTurn() = default;
    using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    static Gate& gate()
    {
        static Gate* channel = new Gate(core_runtime().get_executor(), 1);
        return *channel;
    }
    bool held_ = true;
};

bool can_listen(std::uint16_t port)
{
    // The same socket as the line's own bind, so a port that passes here binds there too.
    asio::io_context scratch;
    return bind_listener(scratch, port).has_value();
}

struct NewLinePlan {
    std::uint32_t id = 0;
    std::uint32_t first_port = 0;
    std::set<std::uint16_t> taken;
};

NewLinePlan plan_new_line()
{
    // Adds and removes run one at a time, so the registry cannot change between this
    // look and the registration of the new line.
    NewLinePlan plan;
    auto lines = list_lines();
    std::set<std::uint32_t> ids;
    for (auto const& line : lines) {
        ids.insert(line->id);
        plan.taken.insert(line->port);
    }
    plan.id = 2;
    while (ids.count(plan.id))
        ++plan.id;
    plan.first_port = static_cast<std::uint32_t>(line1_port()) + plan.id - 1;
    return plan;
}

std::expected<void, std::string> write_new_line_folder(std::uint32_t id, std::uint16_t port, const Json& line1_settings)
{
    auto folder = line_folder(id);
    auto settings_file = folder / "core.json";
    std::error_code ec;
    if (std::filesystem::exists(settings_file, ec))
        return {}; // a folder kept from a removed line keeps its settings
    std::filesystem::create_directories(folder, ec);
    return write_file_logged(settings_file, json_dump(new_line_settings(line1_settings, port), 2));
}

void rpc_add_line(LineEngine&, Json&, RpcReply reply)
{
    // Adding waits for a port and a new thread; the calling line is free again at once.
    spawn_task(rpc_lines_add(std::move(reply)));
}

void rpc_list_lines(LineEngine&, Json&, RpcReply reply)
{
    reply_ok(reply, list_line_summaries());
}

void rpc_remove_line(LineEngine&, Json& params, RpcReply reply)
{
    double raw = params.is_object() ? json_to_f64(params.value("id", Json())) : 0;
    std::uint32_t id = 0;
    if (!std::isnan(raw))
        id = static_cast<std::uint32_t>(std::trunc(std::clamp(raw, 0.0, 4294967295.0)));
    // A line may remove itself: the stop is waited for off its thread.
    spawn_task(rpc_lines_remove(id, std::move(reply)));
}

} // namespace

void add_lines_admin(LineWiring& wiring)
{
    wiring.add_method("lines.add", rpc_add_line);
    wiring.add_method("lines.list", rpc_list_lines);
    wiring.add_method("lines.remove", rpc_remove_line);
}

std::expected<std::uint16_t, std::string> find_line_port(std::uint32_t first, const std::set<std::uint16_t>& taken)
{
    for (std::uint32_t candidate = std::max<std::uint32_t>(first, 1); candidate <= 65535; ++candidate) {
        auto port = static_cast<std::uint16_t>(candidate);
        if (!taken.count(port) && can_listen(port))
            return port;
    }
    return std::unexpected(fmt::format("Không còn cổng trống cho line mới (đã thử từ {} đến 65535)", first));
}

Json new_line_settings(const Json& line1_settings, std::uint16_t port)
{
    Json settings = line1_settings.is_object() ? line1_settings : Json::object();
    settings["port"] = port;
    settings["tiktokUser"] = "";
    settings["lastGame"] = "";
    settings["output"] = "source";
    settings["autoSim"] = false;
    return settings;
}

asio::awaitable<void> rpc_lines_add(ReplySender<RpcResult> reply)
{
    auto turn = co_await AdminTurn::take();
    auto plan = co_await run_blocking([] { return plan_new_line(); });
    // Named first (see run_blocking).
    auto search = [plan] { return find_line_port(plan.first_port, plan.taken); };
    auto port = co_await run_blocking(std::move(search));
    if (!port) {
        reply.send(std::unexpected(port.error()));
        co_return;
    }
    auto line1 = get_line(1);
    Json line1_settings = line1 ? line1->shared->settings_written.get() : Json::object();
    auto prepare_folder = [id = plan.id, port = *port, line1_settings] { return write_new_line_folder(id, port, line1_settings); };
    // A line whose settings cannot be kept would come back on another port after a restart.
    if (auto prepared = co_await run_blocking(std::move(prepare_folder)); !prepared) {
        reply.send(std::unexpected(fmt::format("Không tạo được thư mục của line mới: {}", prepared.error())));
        co_return;
    }

    auto created = create_line(plan.id, *port);
    if (!created) {
        // Without its thread there is no line; the caller is told the line is gone.
        log_line("warn", fmt::format("[Line {}] {}", plan.id, created.error()));
        co_return;
    }
    auto line = std::move(*created);
    register_line(line);
    co_await run_blocking([] { save_lines_json(); });
    // A port that cannot be bound is logged there and shown as the new line's error below.
    (void)co_await start_line_server(line);
    log_line("log", fmt::format("[Line {}] Đã tạo: http://localhost:{}/launcher", line->id, line->port));
    turn.release();

    auto summary = co_await ask_line(*line, [](LineEngine& engine) {
        // Published too, so that lines.list shows what the bind left in the summary.
        publish_line_status(engine);
        return line_summary_json(engine);
    });
    reply.send(summary ? std::move(*summary) : Json(nullptr));
}

asio::awaitable<void> rpc_lines_remove(std::uint32_t id, ReplySender<RpcResult> reply, std::chrono::milliseconds stop_wait)
{
    auto turn = co_await AdminTurn::take();
    auto line = get_line(id);
    if (!line) {
        reply.send(std::unexpected(std::string("Không có line này")));
        co_return;
    }
    if (id == 1) {
        reply.send(std::unexpected(std::string("Không xoá được Line 1")));
        co_return;
    }
    if (line->shared->busy) {
        reply.send(std::unexpected(fmt::format("Line {} đang chạy. Dừng game và ngắt kênh trước khi xoá.", id)));
        co_return;
    }
    (void)unregister_line(id); // gives back `line`, which is held already
    co_await run_blocking([] { save_lines_json(); });

    auto [sender, receiver] = make_reply_slot<Signal>();
    if (line->send(LineMessage { LineMessage::Stop { std::move(sender), true } })) {
        // A line stuck in its game would hold the removal for ever; it is out of the
        // registry already, so go on without it.
        auto acknowledged = co_await receiver.wait_for(stop_wait);
        if (!acknowledged && !line->commands->closed())
            log_line("warn", fmt::format("[Line {}] Không dừng kịp, vẫn xoá.", id));
    }
    std::optional<ReplySender<Signal>> stop;
    {
        std::lock_guard guard(line->server_stop.lock);
        stop = std::exchange(line->server_stop.value, std::nullopt);
    }
    if (stop)
        stop->send(Signal {});
    // The folder with the system's own separator: data\line-2 on Windows, data/line-2 here.
    auto kept = (std::filesystem::path("data") / fmt::format("line-{}", id)).make_preferred().string();
    log_line("log", fmt::format("[Line {}] Đã xoá (dữ liệu vẫn giữ ở {}).", id, kept));
    turn.release();
    reply.send(list_line_summaries());
}
