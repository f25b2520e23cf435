#pragma once
// POST /api/music/upload?name=<file name>: one song for the line's shared store, its
// bytes as the body. Songs up to 60 MiB do not fit a JSON-RPC body once in Base64;
// the answer is the reply that music.upload would give.
#include "lines/line.hpp"
#include "server/http_types.hpp"

#include <cstdint>

// The body may hold the largest song and no more; above it the route answers
// `music_upload_too_large` before reading it.
std::uint64_t music_upload_body_limit();
HttpAnswer music_upload_too_large();

asio::awaitable<HttpAnswer> handle_music_upload(LineRef line, HttpRequest& request);
