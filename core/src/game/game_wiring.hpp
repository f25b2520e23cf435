#pragma once
// What the game adds to a line's wiring (script/line_wiring.hpp).
class LineWiring;

// The board, donor, configuration and game-call host functions.
void add_game_host_functions(LineWiring& wiring);
// The snapshot's game, prep and board, and the tick's state saving and rules reload.
void add_game_state(LineWiring& wiring);
