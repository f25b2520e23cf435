#pragma once
// Where the two local speech engines live under the installation root, and the
// file tests that say whether each is installed. No process is run.
#include <cstdint>
#include <filesystem>

namespace fs = std::filesystem;

fs::path omni_dir();
fs::path omni_python_path();
fs::path omni_model_dir();
fs::path vieneu_dir();
fs::path vieneu_python_path();

// `package` below the virtual environment's site-packages of `engine_dir`.
bool venv_has_package(const fs::path& engine_dir, const char* package);
bool omni_installed();
bool omni_model_present();
bool vieneu_installed();
bool omni_ready_to_start();

// The two servers' ports: fixed for the user, settings for the tests.
std::uint16_t vieneu_port();
std::uint16_t omni_port();
