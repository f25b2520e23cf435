#pragma once
// The servers and the core supervision that the setup hook starts. Each belongs
// to its own subsystem; until one is built here its start completes at once.
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

boost::asio::awaitable<void> run_preview_server();
boost::asio::awaitable<void> run_remote_server();
boost::asio::awaitable<void> supervise_core(App* app, std::vector<std::string> start_args);
