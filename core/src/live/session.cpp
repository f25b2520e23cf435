#include "live/session.hpp"

// The live session is built later; events reaching a line before then are dropped.
void handle_live_event(LineEngine&, LiveEvent) { }
void handle_social_event(LineEngine&, LiveEvent) { }
void disconnect_live(LineEngine&) { }
void line_tick(LineEngine&) { }
