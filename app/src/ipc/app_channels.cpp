/*
 * Answers the front-end's questions about the program: app_info gathers root path, version, theme
 * and ports into one object, and the log is read through run_blocking.
 */
#include "ipc/app_channels.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "base/app_log.hpp"
#include "base/environment.hpp"
#include "settings/settings.hpp"
#include "shell/app_context.hpp"

Json app_info(std::uint16_t default_port)
{
    Json info = Json::object();
    info["base"] = valid_utf8(resolve_app_root().string());
    info["version"] = std::string(app_version);
    info["theme"] = settings_get("theme");
    info["basePort"] = default_port;
    // The page writes the remote viewers' link with it; none while remote viewing is off.
    if (!environment::remote_viewing_off())
        info["remotePort"] = environment::remote_port();
    if (auto notice = settings_damage_notice())
        info["settingsNotice"] = std::move(*notice);
    return info;
}

boost::asio::awaitable<ChannelResult> app_info_channel(ChannelCall& call)
{
    co_return app_info(call.default_port);
}

boost::asio::awaitable<ChannelResult> log_read_channel(ChannelCall&)
{
    co_return co_await run_blocking([] { return read_log(); });
}
