#pragma once
// The key other machines must show to watch (data/view_key.txt, the same file
// and rules as the core's): 24 hexadecimal digits, made when missing or invalid,
// kept readable by the owner only, never logged.
#include <filesystem>
#include <string>

std::string load_or_create_view_key(const std::filesystem::path& data);
// Read (made, the first time) once, on first use.
const std::string& remote_view_key();
