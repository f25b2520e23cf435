#pragma once
// The two local speech servers as children of this program: started on demand
// and waited for, asked for their health and voices, and sent clone and delete
// requests. VieNeu listens on 127.0.0.1:8770, OmniVoice on 127.0.0.1:8771.
#include "speech/speech_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

// True when the server answers and its status is "ready".
boost::asio::awaitable<bool> start_omni_server();
boost::asio::awaitable<bool> start_vieneu_server();

// Starts the server first; the server's JSON answer or a failure text.
boost::asio::awaitable<std::expected<Json, std::string>> omni_call(std::string path, Json body, int seconds);
boost::asio::awaitable<std::expected<Json, std::string>> vieneu_call(std::string path, Json body, int seconds);

// Exit clean-up: each engine "off", its recorded server ended with its children.
void end_speech_servers();
