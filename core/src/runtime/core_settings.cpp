/*
 * Gathers the subsystems' settings into plain values and later copies a line's share into its
 * engine.
 */
#include "runtime/core_settings.hpp"

#include "lines/line_engine.hpp"

LineSettings read_line_settings()
{
    // Filled by position, so the order must follow the fields of LineSettings.
    return { read_live_settings(), webcast_settings_from_environment(), read_script_settings(), read_music_settings() };
}

CoreSettings read_core_settings()
{
    return { read_line_settings(), read_speech_settings() };
}

void give_line_settings(LineEngine& engine, const LineSettings& settings)
{
    live_settings(engine) = settings.live;
    webcast_settings(engine) = settings.webcast;
    script_settings(engine) = settings.script;
    music_settings(engine) = settings.music;
}
