#pragma once
// The edges of a live session: a new room renews the coin board, and every viewer
// event goes to the pages as `live.raw` before the game sees it.
#include "base/json.hpp"
#include "tiktok/live_event.hpp"

#include <string>
#include <string_view>

struct LineEngine;

// {type, key, uniqueId, name, anon, avatar, channel, at} with `extra` merged in, to every client.
void broadcast_raw_event(LineEngine& engine, std::string_view kind, const EventUser& user, const Json& extra = Json::object());

// The line has entered room `room_id`; a room other than the board's starts a new live session.
void start_new_live_session(LineEngine& engine, const std::string& room_id);
