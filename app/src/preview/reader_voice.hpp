#pragma once
// Two feeds that keep the lines in step with the assistant's settings: the
// reader's engine and voice pushed into every line's own speech settings, and
// the fan overlay's data pushed into every open game window.
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>

using Json = nlohmann::ordered_json;

// Starts a push to every cached line whose last pushed voice differs (all with force).
void sync_reader_voice(bool force);
// Forgets what was pushed, so the next sync pushes to every line.
void clear_reader_voice_sent();

// Builds the overlay data of a line from its cached item.
using OverlayDataBuilder = std::function<Json(const Json& item)>;
// Runs for the life of the program: the data when it changes, and again every 6 s while the board is on.
asio::awaitable<void> push_overlay_data(OverlayDataBuilder build);
