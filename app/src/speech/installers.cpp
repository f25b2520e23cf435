/*
 * Installs the two speech engines in background tasks while the page reads their progress from the
 * shared engine state. A begin call takes the installing mark, spawns the task and returns the
 * status at once. The task runs its steps in order and stops at the first error; failure goes
 * through install_failed, success clears the mark and starts the server. State is touched under
 * its lock, which is released before each suspension. OmniVoice skips the parts already on disk,
 * so a repeated install continues where the last one stopped.
 */
#include "speech/installers.hpp"

#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "shell/app.hpp"
#include "speech/engine_paths.hpp"
#include "speech/install_steps.hpp"
#include "speech/speech_servers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr const char* no_card = "Máy không có card NVIDIA nên không chạy được OmniVoice. Dùng VieNeu hoặc Chị Google.";
constexpr const char* omni_model_repo = "k2-fsa/OmniVoice";
// Paths reach Python as arguments, never as part of its source.
constexpr const char* omni_model_code =
    "import sys\nfrom huggingface_hub import snapshot_download as s\ns(sys.argv[1], local_dir=sys.argv[2])\n";
// The engine fetches its model when first made; doing it here lets the server run offline.
constexpr const char* vieneu_model_code = "from vieneu import Vieneu\nVieneu()\n";

using Step = std::expected<void, std::string>;

// Keeps uv's Python and cache inside the engine's folder, and "only-managed" makes uv ignore a
// system Python. The timeout is in seconds, so 300 allows five minutes; only the OmniVoice steps
// ask for it.
EnvAdditions uv_env(const fs::path& dir, bool with_timeout)
{
    EnvAdditions env {
        { "UV_PYTHON_INSTALL_DIR", (dir / "python").string() },
        { "UV_CACHE_DIR", (dir / "uv-cache").string() },
        { "UV_PYTHON_PREFERENCE", "only-managed" },
    };
    if (with_timeout)
        env.emplace_back("UV_HTTP_TIMEOUT", "300");
    return env;
}

// HF_HOME puts the Hugging Face cache in the engine's own hf folder, which omni_download_progress
// also measures.
EnvAdditions model_env(const fs::path& dir)
{
    return { { "HF_HOME", (dir / "hf").string() }, { "HF_HUB_DISABLE_SYMLINKS_WARNING", "1" }, { "PYTHONIOENCODING", "utf-8" } };
}

void set_message(SpeechServerState& state, std::string message)
{
    std::lock_guard guard(state.lock);
    state.message = std::move(message);
}

asio::awaitable<std::expected<std::string, std::string>> obtain_uv()
{
    if (auto found = co_await find_uv())
        co_return *found;
    co_return co_await download_uv();
}

std::string pytorch_index()
{
    return fmt::format("{}/whl/cu128", environment::pytorch_index_base());
}

asio::awaitable<Step> check_card()
{
    auto& state = omni_state();
    std::optional<bool> gpu;
    {
        // Copied out under a short lock, because the probe below suspends and the lock must not be
        // held across that. An empty value means the card has not been looked for yet.
        std::lock_guard guard(state.lock);
        gpu = state.gpu;
    }
    if (!gpu) {
        std::vector<std::string> args { "-L" };
        auto probe = co_await run_probe("nvidia-smi", std::move(args), environment::tool_probe_limit());
        // Needs a clean exit and "GPU" in the list, since nvidia-smi can be present without a
        // card. The answer is stored either way, and while it is set this function does not probe
        // again.
        gpu = probe.ended && probe.code == 0 && valid_utf8(probe.output).find("GPU") != std::string::npos;
        std::lock_guard guard(state.lock);
        state.gpu = gpu;
    }
    if (!*gpu)
        co_return std::unexpected(std::string(no_card));
    co_return Step {};
}

// Runs as a separate task beside the download. The path is held by value and the flag is shared,
// so both stay valid if the installer's frame goes first.
asio::awaitable<void> omni_download_progress(fs::path model, std::shared_ptr<std::atomic<bool>> done)
{
    auto every = environment::omni_progress_interval();
    while (!*done) {
        asio::steady_timer timer(co_await asio::this_coro::executor, every);
        co_await timer.async_wait(asio::use_awaitable);
        // Adds both places the download can write to. The walk touches many files, so it runs off
        // the executor.
        auto bytes = co_await run_blocking([&model] { return folder_size(model) + folder_size(omni_dir() / "hf"); });
        // Tested again after the wait: the final text must never be overwritten.
        if (*done)
            break;
        auto& state = omni_state();
        std::lock_guard guard(state.lock);
        if (state.installing)
            state.message = omni_progress_text(bytes);
    }
}

asio::awaitable<Step> omni_steps()
{
    auto dir = omni_dir();
    if (auto card = co_await check_card(); !card)
        co_return card;
    std::error_code ec;
    fs::create_directories(dir / "hf", ec);
    auto uv = co_await obtain_uv();
    if (!uv)
        co_return std::unexpected(uv.error());
    auto python = omni_python_path().string();
    if (!fs::exists(omni_python_path(), ec)) {
        omni_set_message("Đang tạo môi trường Python (lần đầu tự tải Python ~30 MB)…");
        // "venv" is relative: run_install_step works in the engine's folder, so the environment
        // lands where omni_python_path looks for it.
        std::vector<std::string> args { "venv", "venv", "--python", "3.12" };
        if (auto step = co_await run_install_step(InstallLog::omni, *uv, std::move(args), uv_env(dir, true)); !step)
            co_return step;
    }
    // The tested package is the last one installed, so a run broken off after PyTorch fails this
    // test and goes through both installs again.
    if (!omni_installed()) {
        omni_set_message("Đang tải bộ chạy card NVIDIA (PyTorch CUDA ~2,5 GB)…");
        // PyTorch comes first, from the CUDA index. The second install names no index, and by then
        // finds torch and torchaudio in place.
        std::vector<std::string> torch { "pip", "install", "--python", python, "torch", "torchaudio", "--index-url", pytorch_index() };
        if (auto step = co_await run_install_step(InstallLog::omni, *uv, std::move(torch), uv_env(dir, true)); !step)
            co_return step;
        omni_set_message("Đang tải thư viện OmniVoice…");
        std::vector<std::string> package { "pip", "install", "--python", python, "omnivoice", "soundfile" };
        if (auto step = co_await run_install_step(InstallLog::omni, *uv, std::move(package), uv_env(dir, true)); !step)
            co_return step;
    }
    if (!omni_model_present()) {
        omni_set_message("Đang tải mô hình giọng (~3,2 GB)…");
        auto model = omni_model_dir();
        fs::create_directories(model, ec);
        auto done = std::make_shared<std::atomic<bool>>(false);
        spawn_task(omni_download_progress(model, done), "omni_download_progress");
        std::vector<std::string> fetch { "-c", omni_model_code, omni_model_repo, model.string() };
        // The result is kept and tested only after the flag is set, so the progress task stops on
        // failure as well as on success.
        auto step = co_await run_install_step(InstallLog::omni, python, std::move(fetch), model_env(dir));
        *done = true;
        if (!step)
            co_return step;
        // An exit code of 0 does not prove that the files are complete, so the model is tested on
        // disk again.
        if (!omni_model_present())
            co_return std::unexpected(std::string("Tải mô hình chưa đủ, bấm cài lại để tải tiếp"));
    }
    co_return Step {};
}

// `usable` says whether the engine could still start: a failed reinstall over a working engine
// leaves it stopped, not missing.
void install_failed(SpeechServerState& state, const char* tag, bool usable, const std::string& reason)
{
    std::string message = fmt::format("Cài lỗi: {}", reason);
    {
        std::lock_guard guard(state.lock);
        state.installing = false;
        state.status = usable ? SpeechStatus::stopped : SpeechStatus::missing;
        state.message = message;
    }
    append_app_log(fmt::format("[{}] {}", tag, message));
}

asio::awaitable<void> install_omni()
{
    auto outcome = co_await omni_steps();
    auto& state = omni_state();
    if (!outcome) {
        install_failed(state, "OmniVoice", omni_ready_to_start(), outcome.error());
        co_return;
    }
    {
        // Mark and message change under one lock. A progress task still finishing its measurement
        // then finds installing false and leaves this message alone.
        std::lock_guard guard(state.lock);
        state.installing = false;
        state.message = "Đã cài xong. Đang mở OmniVoice (lần đầu ~1 phút)…";
    }
    // The start leaves its outcome in the engine's status and message, which the page shows.
    (void)co_await start_omni_server();
}

// Only the environment is skipped when present. The package and model steps run on each install,
// and the model step makes the engine once so that it fetches what it lacks.
asio::awaitable<Step> vieneu_steps()
{
    auto dir = vieneu_dir();
    std::error_code ec;
    fs::create_directories(dir / "hf", ec);
    auto uv = co_await obtain_uv();
    if (!uv)
        co_return std::unexpected(uv.error());
    auto& state = vieneu_state();
    set_message(state, "Đang tạo môi trường Python (lần đầu tự tải Python ~30 MB)…");
    if (!fs::exists(vieneu_python_path(), ec)) {
        std::vector<std::string> args { "venv", "venv", "--python", "3.12" };
        if (auto step = co_await run_install_step(InstallLog::vieneu, *uv, std::move(args), uv_env(dir, false)); !step)
            co_return step;
    }
    set_message(state, "Đang tải thư viện VieNeu (~600 MB)…");
    auto python = vieneu_python_path().string();
    std::vector<std::string> package { "pip", "install", "--python", python, "vieneu" };
    if (auto step = co_await run_install_step(InstallLog::vieneu, *uv, std::move(package), uv_env(dir, false)); !step)
        co_return step;
    set_message(state, "Đã cài thư viện. Đang tải mô hình giọng (~600 MB, lần đầu)…");
    std::vector<std::string> fetch { "-c", vieneu_model_code };
    co_return co_await run_install_step(InstallLog::vieneu, python, std::move(fetch), model_env(dir));
}

asio::awaitable<void> install_vieneu()
{
    auto outcome = co_await vieneu_steps();
    auto& state = vieneu_state();
    if (!outcome) {
        install_failed(state, "VieNeu", vieneu_installed(), outcome.error());
        co_return;
    }
    {
        std::lock_guard guard(state.lock);
        state.installing = false;
    }
    // As for OmniVoice: the outcome is in the status and message.
    (void)co_await start_vieneu_server();
}

// True when this call took the installing mark.
bool take_install(SpeechServerState& state, const char* message)
{
    if (app_quitting())
        return false;
    // Test and set happen under one lock, so of two requests at the same moment only one starts a
    // task. The loser changes nothing, neither log nor message.
    std::lock_guard guard(state.lock);
    if (state.installing)
        return false;
    state.installing = true;
    state.status = SpeechStatus::installing;
    state.log.clear();
    state.message = message;
    return true;
}

}

Json begin_omni_install()
{
    if (take_install(omni_state(), "Đang kiểm tra card màn hình…"))
        spawn_task(install_omni(), "install_omni");
    // Returned whether or not a task was started, so a second request during an install simply
    // gets the current status.
    return omni_status();
}

Json begin_vieneu_install()
{
    if (take_install(vieneu_state(), "Đang cài VieNeu (cần mạng, khoảng 1,2 GB)…"))
        spawn_task(install_vieneu(), "install_vieneu");
    return tts_status();
}

// Adds up a tree that may be changing during a download: an entry that vanishes or cannot be read
// is skipped, and a missing folder gives 0.
std::uint64_t folder_size(const fs::path& folder)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_error;
        // Does not follow links. A link counts as the length of its target path, so linked files
        // are not counted twice and a link to a parent folder cannot cause endless recursion.
        auto status = it->symlink_status(entry_error);
        if (entry_error)
            continue;
        if (fs::is_directory(status))
            total += folder_size(it->path());
        else if (fs::is_symlink(status))
            total += fs::read_symlink(it->path(), entry_error).native().size();
        else if (auto size = it->file_size(entry_error); !entry_error)
            total += size;
    }
    return total;
}

std::string omni_progress_text(std::uint64_t bytes)
{
    // Capped because the measured folders can hold more than the model: 1,240,000,000 bytes shows
    // 1.2, while 5,000,000,000 shows 3.3.
    double gigabytes = std::min(static_cast<double>(bytes) / 1e9, 3.3);
    return fmt::format("Đang tải mô hình giọng… {:.1f} / ~3,2 GB", gigabytes);
}
