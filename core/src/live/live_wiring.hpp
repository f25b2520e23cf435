#pragma once
// What the live session adds to a line's wiring (script/line_wiring.hpp).
class LineWiring;

// The live.* methods.
void add_live_methods(LineWiring& wiring);
// core.gift, core.like and core.comment.
void add_test_events(LineWiring& wiring);
// The viewer and simulation host functions.
void add_live_host_functions(LineWiring& wiring);
// The tick's simulation, connection and watch steps, and the snapshot's live members.
void add_live_state(LineWiring& wiring);
