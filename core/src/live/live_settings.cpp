/*
 * Reads the live waits from the environment and gives access to the settings held as parts of a
 * line's engine. Reading does not store anything: the caller has to put the result on the engine
 * for live_settings to return it.
 */
#include "live/live_settings.hpp"

#include "base/settings.hpp"
#include "lines/line_engine.hpp"

LiveSettings read_live_settings()
{
    LiveSettings read;
    // Each member still holds its default here and is passed along as the fallback value.
    read.checks_interval = millis_setting("FW_LIVE_CHECKS_MS", read.checks_interval);
    read.watchdog_silence = millis_setting("FW_LIVE_WATCHDOG_MS", read.watchdog_silence);
    read.direct_wait = millis_setting("FW_LIVE_DIRECT_WAIT_MS", read.direct_wait);
    read.desktop_presence = millis_setting("FW_LIVE_DESKTOP_MS", read.desktop_presence);
    return read;
}

LiveSettings& live_settings(LineEngine& engine)
{
    return engine.part<LiveSettings>();
}

const LiveSettings& live_settings(const LineEngine& engine)
{
    return engine.part<LiveSettings>();
}

WebcastSettings& webcast_settings(LineEngine& engine)
{
    return engine.part<WebcastSettings>();
}

const WebcastSettings& webcast_settings(const LineEngine& engine)
{
    return engine.part<WebcastSettings>();
}
