#pragma once
// What speech adds to a line's wiring (script/line_wiring.hpp).
class LineWiring;

// The text filters, the voice host functions and the snapshot's tts.
void add_line_speech(LineWiring& wiring);
