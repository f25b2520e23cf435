#pragma once
// Storing one uploaded song in the line's shared store: the music.upload method and
// the upload route of the web server, which sends the file's bytes as they are.
#include "lines/rpc_result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

struct LineEngine;

inline constexpr std::size_t largest_music_upload = 62'914'560; // 60 MiB
inline constexpr std::string_view music_upload_too_large_text = "File quá lớn (tối đa 60 MB).";

// The music state with `added` last, or the error text of the first check that fails.
RpcResult upload_music_file(LineEngine& engine, const std::string& name, std::string_view bytes);
