#pragma once
// The pieces both speech engine installers are made of: one outside command
// with its output in the engine's install log, a quick probe of a tool, and
// finding or fetching uv.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class InstallLog { omni, vieneu };

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// Success, or "{program} thoát mã {code}" / the system's error text.
boost::asio::awaitable<std::expected<void, std::string>> run_install_step(InstallLog engine, std::string program,
                                                                          std::vector<std::string> args, EnvAdditions env = {});

struct ProbeResult {
    bool ended = false;
    int code = -1;
    std::string output;
};
// Runs a tool for at most `limit`; one that is still running then is killed.
boost::asio::awaitable<ProbeResult> run_probe(std::string program, std::vector<std::string> args, std::chrono::milliseconds limit);

// The uv command that answers "--version", or nothing.
boost::asio::awaitable<std::optional<std::string>> find_uv();
// bin/uv in the VieNeu folder, fetched at a fixed version and checked first.
boost::asio::awaitable<std::expected<std::string, std::string>> download_uv();

// The `uv` member of a uv release archive, or nothing.
std::optional<std::string> uv_from_archive(const std::string& archive);
std::string sha256_hex(const std::string& bytes);
