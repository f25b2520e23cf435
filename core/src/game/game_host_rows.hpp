#pragma once
// The game's host functions on __fw: the coin board and donors, the game's own
// settings, and the answers to game.* calls.
#include "script/jsrt/jsrt.hpp"

#include <memory>
#include <vector>

struct LineEngine;

// boardAdd, boardTop, boardReset, markDonor, isGifter.
std::vector<jsrt::HostRow> coin_board_host_rows(const std::shared_ptr<LineEngine>& engine);
// setCfg, cfgChanged.
std::vector<jsrt::HostRow> game_settings_host_rows(const std::shared_ptr<LineEngine>& engine);
// done, fail.
std::vector<jsrt::HostRow> game_reply_host_rows(const std::shared_ptr<LineEngine>& engine);
