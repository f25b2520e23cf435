/*
 * Serves the update page. Checking and installing are awaited in the update code and their results
 * passed on, while the cached answer is put together from the running program's version and stored
 * settings, without starting a check.
 */
#include "ipc/update_channels.hpp"

#include "settings/settings.hpp"
#include "shell/app_context.hpp"
#include "update/install_update.hpp"
#include "update/update_check.hpp"

boost::asio::awaitable<ChannelResult> upd_check_channel(ChannelCall&)
{
    co_return co_await check_update();
}

boost::asio::awaitable<ChannelResult> upd_cached_channel(ChannelCall&)
{
    Json cached = Json::object();
    cached["current"] = std::string(app_version);
    cached["contact"] = settings_get("contact");
    cached["last"] = settings_get("updLast");
    co_return cached;
}

boost::asio::awaitable<ChannelResult> upd_install_channel(ChannelCall& call)
{
    co_return co_await install_update(&call.app);
}
