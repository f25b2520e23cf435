#pragma once
// "/" and "/game.html": the running game's page, or a waiting page while none runs.
#include "lines/line.hpp"
#include "server/http_types.hpp"

asio::awaitable<HttpAnswer> serve_game_page(LineRef line, const HttpRequest& request);

// The small dark page shown while no game runs; it reloads itself once a game starts.
std::string waiting_page(std::string_view message);
