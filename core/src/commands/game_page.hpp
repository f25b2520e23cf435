#pragma once
// The running game's entry page as the line thread composes it for "/game.html".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct LineEngine;

struct GamePage {
    std::uint16_t status = 200; // 200 with the page, 404 empty, 500 with the error text
    std::string body;
};

// Nothing when no game is loaded on the line: the server answers its waiting page.
using GamePageAnswer = std::optional<GamePage>;

// The largest entry page a game may have; a bigger one is as unreadable as a missing one.
inline constexpr std::size_t game_page_cap = 16u << 20;

GamePageAnswer job_game_page(LineEngine& engine);
