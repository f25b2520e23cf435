#pragma once
// Where the updater looks and how much it takes in. Each value is a setting read
// from the environment, so a test can point the program at its own server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// FW_UPDATE_URL, else this platform's own address (a Windows package is never offered here).
std::string update_info_address();
// FW_UPDATE_CA_FILE: a PEM bundle that replaces the system's trusted roots.
std::optional<fs::path> update_ca_file();
// FW_UPDATE_MAX_BYTES: the largest package the download accepts.
std::uint64_t update_package_limit();
// FW_UPDATE_MAX_UNPACKED_BYTES: the most the unpacked package may hold.
std::uint64_t update_unpacked_limit();
// The Ed25519 key (64 hex digits) that signs packages, fixed at build time.
// Test builds take FW_UPDATE_PUBLIC_KEY instead, so tests can sign their own.
std::string update_public_key_hex();

// Decimal digits only, at least 1; nothing when the text is not one.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);
