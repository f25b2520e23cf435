#pragma once
// The router's fallback: the running game's public folder.
#include "lines/line.hpp"
#include "server/http_types.hpp"

asio::awaitable<HttpAnswer> serve_game_file(LineRef line, HttpRequest& request);
