#pragma once
// The detached signature of an update package: a short manifest (format,
// version, SHA-256 of the ZIP) followed by an Ed25519 signature over it.
//
//   format fernwick-update-1
//   version 2.4.29
//   sha256 <64 lower-case hex digits>
//   signature <128 hex digits: Ed25519 over the three lines above, newlines included>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

struct PackageManifest {
    std::string version;
    std::string sha256;
};

inline constexpr std::string_view manifest_format = "fernwick-update-1";
// A signature file is a few hundred bytes.
inline constexpr std::size_t signature_file_limit = 4096;

inline constexpr std::string_view no_key_text = "Bản này không có khóa kiểm tra bản cập nhật, không tự cập nhật được";

// 64 hex digits: a key packages can be checked against.
bool is_public_key_text(std::string_view public_key_hex);
// The manifest when the file is well formed and signed by `public_key_hex`.
std::expected<PackageManifest, std::string> read_signed_manifest(std::string_view file, std::string_view public_key_hex);
// Lower-case hex of the file's SHA-256, read in pieces.
std::expected<std::string, std::string> file_sha256(const fs::path& path);
