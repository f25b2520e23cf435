#pragma once
// The core decides which lines capture through this program, on which channel
// and in which session; every 1.2 s its answer is laid over the capture records
// and every change becomes a command for the line's view.
#include "base/runtime.hpp"
#include "ttview/capture_state.hpp"
#include "ttview/capture_views.hpp"

#include <vector>

// One `lines.wvSync` answer over the table: the commands it gives (a reply that
// is not an array gives none and changes nothing).
std::vector<TiktokViewCommand> apply_sync_reply(TiktokCaptureTable& table, const Json& reply);

// Never ends; started once by the core's supervision.
asio::awaitable<void> sync_tiktok_views();
