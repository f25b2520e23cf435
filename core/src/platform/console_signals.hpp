#pragma once
#include "base/task.hpp"

// Completes when the user presses Ctrl+C (SIGINT) or the process is asked to end (SIGTERM).
asio::awaitable<void> wait_for_ctrl_c();
