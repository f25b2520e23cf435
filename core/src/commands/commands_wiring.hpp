#pragma once
// What the line commands add to a line's wiring (script/line_wiring.hpp).
class LineWiring;

// emit, broadcastState and reloadScreens.
void add_event_host_functions(LineWiring& wiring);
// say and core.speak.
void add_speech_jobs(LineWiring& wiring);
// core.getState and the methods that change the line's settings and choices.
void add_settings_methods(LineWiring& wiring);
// The music.* methods and the music state pushed when due.
void add_music_methods(LineWiring& wiring);
// The methods that prepare, start, stop and configure games.
void add_game_methods(LineWiring& wiring);
// The snapshot's line, settings and recentEvents.
void add_line_snapshot_members(LineWiring& wiring);
