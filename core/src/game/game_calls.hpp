#pragma once
// JSON-RPC calls named "game." and a name: handed to the running rules, answered
// when the rules settle them (done, fail), or when the game closes or reloads.
#include "lines/line_tables.hpp"

#include <string>

void dispatch_game_call(LineEngine& engine, const std::string& method, const Json& params, RpcReply reply);

// The watchdog broke the script's jobs, and with them the work of every open game
// call: each is answered with an error that names the limit.
void answer_interrupted_game_calls(LineEngine& engine);
