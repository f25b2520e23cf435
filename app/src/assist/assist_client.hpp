#pragma once
// The assistant's own connection to one line's core, as a second page would
// listen: every `live.raw` notification goes to the reading rules.
#include "assist/assist_state.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

asio::awaitable<void> run_assist_client(std::uint16_t port);
// Starts the task on its own strand; the handle cancels it at its next wait.
AssistClientTask start_assist_client(std::uint16_t port);
// The text of one received message, or nothing when it is dropped.
std::optional<std::string> message_text(std::string_view payload, bool is_text);
// Hands the message on when it is a `live.raw` notification.
void handle_core_message(std::uint16_t port, std::string_view text);
