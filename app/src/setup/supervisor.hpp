#pragma once
// Brings the core up at program start (adopting one that runs, waiting for one
// that is starting, or starting it) and then starts every task that depends on it.
#include "shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

struct StartFlags {
    bool updated = false;
    bool update_failed = false;
};

// Whole, case-sensitive arguments "--updated" and "--update-failed".
StartFlags read_start_flags(const std::vector<std::string>& start_args);

boost::asio::awaitable<void> supervise_core(App* app, std::vector<std::string> start_args);
