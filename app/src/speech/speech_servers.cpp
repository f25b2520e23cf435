/*
 * Starts, adopts, queries and stops two local engines, each described by one constant that the
 * shared code reads through a reference. A call first goes through start_server, which lets one
 * task at a time do the work in run_start, and is then posted to 127.0.0.1. Status, voices and the
 * child's process id live in the engine's shared state; its lock covers short field changes and is
 * not held across a co_await. Ending a server first takes its id out of that state, so a second
 * caller finds nothing to signal.
 */
#include "speech/speech_servers.hpp"

#include "base/app_log.hpp"
#include "base/embedded.hpp"
#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "core/local_http.hpp"
#include "platform/processes.hpp"
#include "platform/spawn_child.hpp"
#include "shell/app.hpp"
#include "speech/engine_paths.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unistd.h>

FW_DECLARE_EMBEDDED(speech_scripts);

namespace {

using namespace std::chrono_literals;

constexpr std::size_t reply_cap = 8 * 1024 * 1024;

// The functions are called at each use, so ports and folders are not read while these constants
// are being initialised. Code that differs between the engines compares addresses (&engine ==
// &omni), so pass an Engine by reference: a copy would match neither constant.
struct Engine {
    const char* name;
    SpeechServerState& (*state)();
    bool (*ready_to_start)();
    std::uint16_t (*port)();
    fs::path (*dir)();
    fs::path (*python)();
    const char* script;
    const char* opening;
    std::chrono::milliseconds voices_limit;
    const char* not_ready;
};

const Engine omni {
    "OmniVoice", omni_state, omni_ready_to_start, omni_port, omni_dir, omni_python_path,
    "omni_server.py", "Đang mở OmniVoice (khoảng 30–60 giây)…", 5000ms, "OmniVoice chưa sẵn sàng",
};

const Engine vieneu {
    "VieNeu", vieneu_state, vieneu_installed, vieneu_port, vieneu_dir, vieneu_python_path,
    "vieneu_server_opus.py", "Đang mở VieNeu…", 3000ms, "VieNeu chưa sẵn sàng",
};

std::chrono::milliseconds start_round()
{
    return environment::tts_start_round();
}

std::uint64_t start_rounds()
{
    return environment::tts_start_rounds();
}

std::string url_of(const Engine& engine, std::string_view path)
{
    return fmt::format("http://127.0.0.1:{}{}", engine.port(), path);
}

asio::awaitable<void> pause(std::chrono::milliseconds length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// A 2xx status within 1.5 s counts as healthy, so 204 passes and 503 does not. The body is not
// looked at, and who answered is a separate question for port_is_ours.
asio::awaitable<bool> health_of(const Engine& engine)
{
    LocalRequest request;
    request.url = url_of(engine, "/health");
    request.limit = 1500ms;
    request.keep_body = 64 * 1024;
    auto response = co_await local_http(std::move(request));
    co_return response.failure == LocalFailure::none && response.status >= 200 && response.status <= 299;
}

// A failed request or unreadable JSON leaves the former voices in place. The lock is taken after
// the last co_await because a std::mutex must be released by the thread that locked it, and a
// resumed coroutine may be on another.
asio::awaitable<void> fetch_voices_of(const Engine& engine)
{
    LocalRequest request;
    request.url = url_of(engine, "/voices");
    request.limit = engine.voices_limit;
    request.keep_body = reply_cap;
    auto response = co_await local_http(std::move(request));
    if (response.failure != LocalFailure::none)
        co_return;
    auto voices = Json::parse(response.body, nullptr, false);
    if (voices.is_discarded())
        co_return;
    auto& state = engine.state();
    std::lock_guard guard(state.lock);
    state.voices = std::move(voices);
}

std::size_t voice_count(const Engine& engine)
{
    auto& state = engine.state();
    std::lock_guard guard(state.lock);
    return state.voices.is_array() ? state.voices.size() : 0;
}

// No message keeps the present text, while an empty string clears it.
void set_state(const Engine& engine, SpeechStatus status, std::optional<std::string> message = std::nullopt)
{
    auto& state = engine.state();
    std::lock_guard guard(state.lock);
    state.status = status;
    if (message)
        state.message = std::move(*message);
}

// The embedded script is the one that runs: a missing or edited copy is replaced.
fs::path place_script(const Engine& engine)
{
    auto target = engine.dir() / engine.script;
    auto embedded = embedded_speech_scripts(engine.script);
    if (embedded) {
        auto current = read_whole_file(target);
        if (!current || *current != *embedded) {
            // The server then runs whatever copy is there, so the log says which one it is.
            if (auto written = write_file_atomic(target, *embedded); !written)
                log_app_error(fmt::format("không ghi được {}: {}", target.string(), written.error()));
        }
    }
    std::error_code ec;
    // There is no file here when nothing was embedded or the write failed. VieNeu then falls back
    // to the script under the app root, while OmniVoice gets the target path whether or not it
    // exists.
    if (&engine == &vieneu && !fs::exists(target, ec))
        return resolve_app_root() / "app" / "tts" / "vieneu_server.py";
    return target;
}

ChildCommand server_command(const Engine& engine, const fs::path& script)
{
    auto dir = engine.dir();
    ChildCommand command;
    command.program = engine.python();
    command.args = { script.string(), std::to_string(engine.port()) };
    command.folder = dir;
    std::vector<std::pair<std::string, std::string>> env {
        { "HF_HOME", (dir / "hf").string() },
        // The model was fetched by the installer; the running server never downloads.
        { "HF_HUB_OFFLINE", "1" },
        { "PYTHONIOENCODING", "utf-8" },
    };
    if (&engine == &omni) {
        command.args.push_back(omni_model_dir().string());
        command.args.push_back((dir / "voices").string());
        command.args.push_back((resolve_app_root() / "games").string());
    } else {
        env.emplace_back("HF_HUB_DISABLE_SYMLINKS_WARNING", "1");
    }
    command.environment = environment_with(env);
    return command;
}

std::string exit_message(const Engine& engine, int code)
{
    if (&engine == &omni && code == 3)
        return "Không thấy card NVIDIA (CUDA), OmniVoice không chạy được";
    return fmt::format("{} tắt đột ngột (mã {})", engine.name, code);
}

// A server that answers on our port but is not ours (another user's program)
// must not be taken for our engine.
bool port_is_ours(const Engine& engine, std::optional<int> pid = std::nullopt)
{
    // With an id, that very process must be among the listeners; without one, any listener found
    // will do, which is how a server from before this start is accepted.
    auto listeners = own_listeners_on(engine.port(), engine.port());
    if (pid)
        return std::find(listeners.begin(), listeners.end(), *pid) != listeners.end();
    return !listeners.empty();
}

// How the last server started for each engine ended, so that a recorded id is
// only ever signalled while it still names our child. Guarded by the state's lock.
std::shared_ptr<const ChildExit>& last_child(const Engine& engine)
{
    // Callers get the slot itself, not a copy, so they must hold that engine's lock for as long as
    // they use the reference.
    static std::shared_ptr<const ChildExit> children[2];
    return children[&engine == &omni ? 0 : 1];
}

// Takes the recorded server out of the state; the caller ends it outside the lock.
std::optional<int> take_running_child(const Engine& engine)
{
    auto& state = engine.state();
    std::lock_guard guard(state.lock);
    // Both records are emptied even when nothing is returned, so two callers cannot both get the
    // id. An ended child yields nothing because the system may have given its number to another
    // process.
    auto pid = std::exchange(state.pid, std::nullopt);
    auto exit = std::exchange(last_child(engine), nullptr);
    if (!pid || !exit || exit->ended)
        return std::nullopt;
    return static_cast<int>(*pid);
}

// Steps after the `starting` mark is ours; the caller clears it.
asio::awaitable<bool> run_start(const Engine& engine)
{
    auto& state = engine.state();
    if (!engine.ready_to_start()) {
        set_state(engine, SpeechStatus::missing);
        co_return false;
    }
    if (app_quitting())
        co_return false;
    // A server that already answers is adopted without spawning; no process id is recorded on this
    // path.
    if (co_await health_of(engine) && port_is_ours(engine)) {
        co_await fetch_voices_of(engine);
        set_state(engine, SpeechStatus::ready);
        co_return true;
    }
    // A process from an earlier attempt that never answered would hold the port.
    if (auto left = take_running_child(engine))
        end_child_group(*left);
    {
        // A message that begins with "Đã cài" stays visible through the start; other texts give
        // way to the opening one.
        std::lock_guard guard(state.lock);
        state.status = SpeechStatus::starting;
        if (!state.message.starts_with("Đã cài"))
            state.message = engine.opening;
    }

    auto script = co_await run_blocking([&engine] { return place_script(engine); });
    // Quitting may have begun while the script was being placed, so it is asked again; nothing
    // suspends between this check and the spawn.
    if (app_quitting())
        co_return false;
    auto started = spawn_child(server_command(engine, script));
    if (!started)
        co_return false;
    // This copy keeps the exit record readable in the loop even after take_running_child has
    // emptied the shared slot.
    auto exit = started->child.exit;
    {
        std::lock_guard guard(state.lock);
        state.pid = static_cast<std::uint32_t>(started->child.pid);
        last_child(engine) = exit;
    }
    auto rounds = start_rounds();
    for (std::uint64_t round = 0; round < rounds; ++round) {
        co_await pause(start_round());
        // Looked at before the health check, so a dead child ends the wait at once with its exit
        // code instead of using up the rounds.
        if (exit->ended) {
            std::lock_guard guard(state.lock);
            state.message = exit_message(engine, exit->code);
            state.pid.reset();
            last_child(engine).reset();
            co_return false;
        }
        // The child's own id is required here: an answer from another process on the port must not
        // count as this start's success.
        if (co_await health_of(engine) && port_is_ours(engine, started->child.pid)) {
            co_await fetch_voices_of(engine);
            set_state(engine, SpeechStatus::ready, std::string());
            auto count = voice_count(engine);
            append_app_log(&engine == &omni ? fmt::format("[OmniVoice] Sẵn sàng ({} giọng)", count)
                                            : fmt::format("[VieNeu] Sẵn sàng ({} giọng, RAM/Opus)", count));
            co_return true;
        }
    }
    // The child is left running and recorded. The next start adopts it if it answers by then, and
    // otherwise ends it before spawning another.
    set_state(engine, SpeechStatus::stopped, fmt::format("{} không mở được", engine.name));
    co_return false;
}

asio::awaitable<bool> start_server(const Engine& engine)
{
    auto& state = engine.state();
    bool was_ready;
    {
        std::lock_guard guard(state.lock);
        was_ready = state.status == SpeechStatus::ready;
    }
    // A `ready` mark only remembers an earlier success, so it is confirmed; a server that no
    // longer answers goes on to a new start.
    if (was_ready && co_await health_of(engine))
        co_return true;
    bool other_start;
    {
        std::lock_guard guard(state.lock);
        // Read and set under one lock, so of several callers at once exactly one sees false and
        // does the start.
        other_start = state.starting;
        state.starting = true;
    }
    if (other_start) {
        // The others poll until the flag clears or the rounds run out, then report the status they
        // find; they do not start a server themselves.
        auto rounds = start_rounds();
        for (std::uint64_t round = 0; round < rounds; ++round) {
            {
                std::lock_guard guard(state.lock);
                if (!state.starting)
                    break;
            }
            co_await pause(start_round());
        }
        std::lock_guard guard(state.lock);
        co_return state.status == SpeechStatus::ready;
    }
    bool result = false;
    // Held back until the flag is cleared: leaving with `starting` set would make later callers
    // wait for a start that nobody is doing.
    std::exception_ptr fault;
    try {
        result = co_await run_start(engine);
    } catch (...) {
        fault = std::current_exception();
    }
    bool ready_to_start = engine.ready_to_start();
    {
        std::lock_guard guard(state.lock);
        state.starting = false;
        // A failed start must not leave the `starting` status behind, since refresh_status does
        // not touch it.
        if (!result && state.status != SpeechStatus::ready)
            state.status = ready_to_start ? SpeechStatus::stopped : SpeechStatus::missing;
    }
    if (fault)
        std::rethrow_exception(fault);
    co_return result;
}

asio::awaitable<std::expected<Json, std::string>> call_server(const Engine& engine, std::string path, Json body, int seconds)
{
    if (!co_await start_server(engine))
        co_return std::unexpected(std::string(engine.not_ready));
    LocalRequest request { .url = url_of(engine, path), .json_body = body.dump(), .post = true,
                           .limit = std::chrono::seconds(seconds), .keep_body = reply_cap };
    auto response = co_await local_http(std::move(request));
    if (response.failure != LocalFailure::none)
        co_return std::unexpected(response.error);
    // A 404 outside the /voice paths is taken to mean that the running server lacks the route; for
    // /voice paths the reply's own error is passed on.
    if (&engine == &vieneu && response.status == 404 && !path.starts_with("/voice"))
        co_return std::unexpected(std::string("VieNeu đang chạy bản cũ: tắt hẳn app Fernwick rồi mở lại"));
    auto reply = Json::parse(response.body, nullptr, false);
    if (reply.is_discarded())
        co_return std::unexpected(std::string("error decoding response body"));
    // Only a boolean true counts: a missing `ok` reads as null and 1 is a number, so both go on to
    // the error texts.
    if (reply.is_object() && reply.value("ok", Json()) == Json(true)) {
        co_await fetch_voices_of(engine);
        co_return reply;
    }
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
        co_return std::unexpected(reply["error"].get<std::string>());
    co_return std::unexpected(std::string("lỗi"));
}

void end_server(const Engine& engine)
{
    auto pid = take_running_child(engine);
    set_state(engine, SpeechStatus::off);
    if (pid)
        end_child_group(*pid);
}

}

asio::awaitable<bool> start_omni_server()
{
    return start_server(omni);
}

asio::awaitable<bool> start_vieneu_server()
{
    return start_server(vieneu);
}

asio::awaitable<std::expected<Json, std::string>> omni_call(std::string path, Json body, int seconds)
{
    return call_server(omni, std::move(path), std::move(body), seconds);
}

asio::awaitable<std::expected<Json, std::string>> vieneu_call(std::string path, Json body, int seconds)
{
    return call_server(vieneu, std::move(path), std::move(body), seconds);
}

void end_speech_servers()
{
    end_server(vieneu);
    end_server(omni);
}
