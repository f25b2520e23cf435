#pragma once
// Opening, closing and reloading a line's game, its configuration changes and the
// saving of the line's coin board. Everything here runs on the line thread.
#include "base/json.hpp"
#include "game/running_game.hpp"

#include <expected>
#include <string>
#include <string_view>

struct LineEngine;

// Stops whatever is open, then opens `id` running or only prepared; answers the
// state snapshot, or the first failure's text.
std::expected<Json, std::string> start_game(LineEngine& engine, const std::string& id, bool prep);
// Closes the open game: onStop, music store, script state to state.json, a pending
// core-state save, the files slot. Nothing without a game.
void stop_game(LineEngine& engine);
// Closes the open game as stop_game does and keeps `reason`: the line's state and the
// game.* calls that follow say it, not merely that no such call exists.
void stop_game_because(LineEngine& engine, std::string reason);
// Renews the running game's rules from its files, keeping its state: {ok} or {ok, error}.
Json reload_game_rules(LineEngine& engine, std::string_view reason);

// The one way configuration values change: {ok, changed, values}, or {ok: false, error}.
Json update_game_config(LineEngine& engine, const Json& incoming);
// {game, schema, values, changed}, or null without a game.
Json rpc_core_get_config(LineEngine& engine);

// Queues core-state.json of the open game; nothing without one.
void save_core_state(LineEngine& engine);
// Sets the core-state save 1.2 s ahead, replacing an earlier time.
void schedule_core_state_save(LineEngine& engine);

// Writes a pending core-state save at once (when the line stops).
void flush_core_state(LineEngine& engine);

// Steps of the line tick: the core-state save once it is due, and (at most every 2 s)
// a reload when the open game's files changed.
void save_due_core_state(LineEngine& engine);
void reload_changed_rules(LineEngine& engine);

// The snapshot's last members: the music status, the game's own values (`cfg`) and
// what the rules' publicState adds.
void add_game_snapshot_members(LineEngine& engine, Json& snapshot);

// The open game as the pages see it: {id, name, icon} of a running game, else null.
Json running_game_summary(const LineEngine& engine);

// Answers every waiting game.* call with the no-such-method text, or with why the
// core stopped the game.
void answer_pending_game_calls(LineEngine& engine);
// What a game.* call answers while no game is open.
std::string no_game_call_text(const LineEngine& engine, std::string_view method);

extern const char* const no_game_text; // "Chưa mở game"
