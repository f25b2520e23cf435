/*
 * Builds each engine location from the application root and answers the installed and ready
 * questions from the disk, keeping no result between calls. An engine counts as installed when its
 * virtual environment holds both a Python and the engine's package. OmniVoice also needs its model
 * files before it is ready to start.
 */
#include "speech/engine_paths.hpp"

#include "base/environment.hpp"
#include "base/paths.hpp"

#include <system_error>

namespace {

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

}

fs::path omni_dir()
{
    return resolve_app_root() / "giong_doc_omni";
}

fs::path omni_python_path()
{
    return omni_dir() / "venv" / "bin" / "python";
}

fs::path omni_model_dir()
{
    return omni_dir() / "model";
}

fs::path vieneu_dir()
{
    return resolve_app_root() / "giong_doc_vieneu";
}

fs::path vieneu_python_path()
{
    return vieneu_dir() / "venv" / "bin" / "python";
}

// A Linux virtual environment keeps its packages under lib/python3.N/.
bool venv_has_package(const fs::path& engine_dir, const char* package)
{
    std::error_code ec;
    for (fs::directory_iterator it(engine_dir / "venv" / "lib", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with("python3") && fs::is_directory(it->path() / "site-packages" / package, ec))
            return true;
    }
    return false;
}

bool omni_installed()
{
    return path_exists(omni_python_path()) && venv_has_package(omni_dir(), "omnivoice");
}

bool omni_model_present()
{
    std::error_code ec;
    auto size = fs::file_size(omni_model_dir() / "model.safetensors", ec);
    // On failure file_size returns the largest value its type holds, which would pass the size
    // test, so ec must be clear as well. The limit itself is excluded: 100,000,000 bytes is
    // refused, 100,000,001 accepted.
    return path_exists(omni_model_dir() / "config.json") && !ec && size > 100'000'000;
}

bool vieneu_installed()
{
    return path_exists(vieneu_python_path()) && venv_has_package(vieneu_dir(), "vieneu");
}

bool omni_ready_to_start()
{
    return omni_installed() && omni_model_present();
}

std::uint16_t vieneu_port()
{
    return environment::vieneu_port();
}

std::uint16_t omni_port()
{
    return environment::omni_port();
}
