#pragma once
// JSON-RPC calls named "game." and a name: handed to the running rules, answered
// when the rules settle them (done, fail), or when the game closes or reloads.
#include "lines/line_tables.hpp"
#include "script/jsrt/jsrt.hpp"

#include <string>

void dispatch_game_call(LineEngine& engine, const std::string& method, const Json& params, RpcReply reply);

// The script's jobs were cut off, and with them the work of every open game call:
// each is answered with an error that names the limit the script went past.
void answer_cut_game_calls(LineEngine& engine, jsrt::ScriptError::Cut cut);
