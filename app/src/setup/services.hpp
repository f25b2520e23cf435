#pragma once
// The servers and background tasks of other subsystems that the setup hook and
// the core supervisor start. Each belongs to its own subsystem; until one is
// built here its start completes at once and its queries answer "nothing".
#include "assist/assist_settings.hpp"
#include "assist/overlay_data.hpp"
#include "assist/reader_loop.hpp"
#include "preview/preview_browsers.hpp"
#include "preview/preview_server.hpp"
#include "preview/reader_voice.hpp"
#include "remote/remote_server.hpp"
#include "shell/app.hpp"
#include "speech/desktop_speech.hpp"
#include "speech/engine_paths.hpp"
#include "speech/speech_servers.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Game windows: the fan overlay feed with the assistant's data.
boost::asio::awaitable<void> push_overlay_data();
// What the line watch asks of the preview browsers and the reader voice.
void fill_line_watch_hooks();
