#pragma once
// What music adds to a line's wiring (script/line_wiring.hpp).
class LineWiring;

// The music host functions of the game kit.
void add_music_host_functions(LineWiring& wiring);
