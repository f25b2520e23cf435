#pragma once
// The line's methods that choose, start, stop and configure its game, and the
// path of the game.* calls to the running rules.
#include "commands/dispatch.hpp"

void rpc_core_prep(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_start(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_stop_game(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_list_games_method(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_get_config_method(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_set_config(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_reset_config(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_reset_game(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_reset_board(LineEngine& engine, Json& params, RpcReply reply);
void rpc_core_reload_rules(LineEngine& engine, Json& params, RpcReply reply);

// A name that begins "game.": hands the call to the running rules, which answer later.
void dispatch_game_call(LineEngine& engine, const std::string& method, const Json& params, RpcReply reply);

// The connect work of the live session that core.start starts: nothing until it lands.
void connect_line_channel(LineEngine& engine, const std::string& user);
