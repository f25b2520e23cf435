#pragma once
// The core's settings, read from the environment once at start and handed down as
// values: each line gets its own copy, and tests build theirs.
#include "live/live_settings.hpp"
#include "music/music_settings.hpp"
#include "script/line_script.hpp"
#include "speech/speech_settings.hpp"
#include "tiktok/webcast_settings.hpp"

// What one line runs with; its thread gives each subsystem its part.
struct LineSettings {
    LiveSettings live;
    WebcastSettings webcast;
    ScriptSettings script;
    MusicSettings music;
};

struct CoreSettings {
    LineSettings lines;
    SpeechSettings speech; // the process has one speech service
};

LineSettings read_line_settings();
CoreSettings read_core_settings();

// Gives the engine of a line being set up the values it runs with.
void give_line_settings(LineEngine& engine, const LineSettings& settings);
