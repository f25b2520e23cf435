#pragma once
// The virtual audio cable: a null sink of the sound server (PulseAudio or
// PipeWire's pulse service) that carries the name the audio engine's cable
// search looks for. It needs no rights beyond the user's own.
#include "ipc/dispatch.hpp"
#include "platform/command_output.hpp"

#include <string>
#include <vector>

// {ok: true} or {ok: false, error}
boost::asio::awaitable<ChannelResult> cable_install_channel(ChannelCall& call);

// The sound server's command that makes the cable.
std::vector<std::string> cable_install_command();
// The one-line verdict of an install: "ok " and the exit code, "loi " and what
// the user is told of the tool's failure, or "" when the tool did not start or did
// not end in time.
std::string cable_verdict(const CommandOutcome& outcome);
Json cable_install_reply(std::string_view verdict);
// The Vietnamese reason for a failed pactl, from what it printed and its exit code.
std::string cable_failure_text(std::string_view tool_message, int exit_code);
