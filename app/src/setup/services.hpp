#pragma once
// The servers and background tasks of other subsystems that the setup hook and
// the core supervisor start. Each belongs to its own subsystem; until one is
// built here its start completes at once and its queries answer "nothing".
#include "shell/app.hpp"
#include "speech/desktop_speech.hpp"
#include "speech/engine_paths.hpp"
#include "speech/speech_servers.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

boost::asio::awaitable<void> run_preview_server();
boost::asio::awaitable<void> run_remote_server();

// Game windows: the preview browser scan, the automatic opening and the fan overlay feed.
boost::asio::awaitable<std::vector<std::uint32_t>> list_preview_lines();
boost::asio::awaitable<void> push_overlay_data();
// Live assistant: the reader and its settings.
boost::asio::awaitable<void> run_assist_reader();
nlohmann::ordered_json assist_settings();
nlohmann::ordered_json assist_settings_set(const nlohmann::ordered_json& patch);
