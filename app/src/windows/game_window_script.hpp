#pragma once
// The one script every game window document gets before its own scripts, and
// the address of a line's game page.
#include <cstdint>
#include <string>
#include <string_view>

std::string game_page_address(std::uint16_t port, std::uint64_t now, std::string_view out_key);
// The style sheet as one single-quoted JavaScript text's content, its font named FWBVP.
std::string style_sheet_for_script(std::string css);
std::string build_game_window_script(std::string css, std::string fan_board, std::string overlay, std::uint16_t preview_port);
// The same, from the embedded texts, with the keeper of the window's title "Fernwick Live {line}" and the
// page's mark against translation first.
std::string game_window_script(std::uint16_t preview_port, std::uint32_t line);
