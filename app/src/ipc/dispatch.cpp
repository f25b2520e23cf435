/*
 * Routes a front-end request to its handler by name. dispatch_ipc bundles the app, the arguments
 * and the core's port into a ChannelCall, looks the name up in one fixed table and awaits the
 * handler found there. Handlers get the call by reference, so it must live in this coroutine's
 * frame until they finish.
 */
#include "ipc/dispatch.hpp"

#include "ipc/app_channels.hpp"
#include "ipc/assist_channels.hpp"
#include "ipc/cable_channel.hpp"
#include "ipc/capture_channels.hpp"
#include "ipc/core_channels.hpp"
#include "ipc/report_channel.hpp"
#include "ipc/system_channels.hpp"
#include "ipc/update_channels.hpp"
#include "ipc/speech_channels.hpp"
#include "ipc/window_channels.hpp"
#include "core/core_port.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

namespace {

using Channel = boost::asio::awaitable<ChannelResult> (*)(ChannelCall&);

// The table is built on the first call and not changed afterwards, so concurrent lookups need no
// lock. Its keys are views of string literals, which last as long as the program; a key made from
// a temporary string would dangle.
const std::unordered_map<std::string_view, Channel>& channels()
{
    // A new channel can be reached only after it is entered here. Names must be unique, because
    // the map keeps just one entry per key.
    static const std::unordered_map<std::string_view, Channel> table = {
        { "rpc", rpc_channel },
        { "core:status", core_status_channel },
        { "core:stop", core_stop_channel },
        { "core:restart", core_restart_channel },
        { "app:info", app_info_channel },
        { "log:read", log_read_channel },
        { "confirm", confirm_channel },
        { "clip:write", clip_write_channel },
        { "ext:open", ext_open_channel },
        { "folder:open", folder_open_channel },
        { "help:export", help_export_channel },
        { "cable:install", cable_install_channel },
        { "upd:check", upd_check_channel },
        { "upd:cached", upd_cached_channel },
        { "upd:install", upd_install_channel },
        { "tts:status", tts_status_channel },
        { "tts:install", tts_install_channel },
        { "tts:omniInstall", tts_omni_install_channel },
        { "tts:start", tts_start_channel },
        { "tts:omniStart", tts_omni_start_channel },
        { "tts:vnClone", tts_vn_clone_channel },
        { "tts:vnDelete", tts_vn_delete_channel },
        { "tts:omniClone", tts_omni_clone_channel },
        { "tts:omniDelete", tts_omni_delete_channel },
        { "game:open", game_open_channel },
        { "game:close", game_close_channel },
        { "game:focus", game_focus_channel },
        { "game:reload", game_reload_channel },
        { "game:status", game_status_channel },
        { "preview:line", preview_line_channel },
        { "live:show", live_show_channel },
        { "frame:get", frame_get_channel },
        { "frame:set", frame_set_channel },
        { "assist:skip", assist_skip_channel },
        { "assist:get", assist_get_channel },
        { "assist:set", assist_set_channel },
        { "assist:csv", assist_csv_channel },
        { "assist:test", assist_test_channel },
        { "assist:reset", assist_reset_channel },
        { "assist:clear", assist_clear_channel },
        { "assist:newlive", assist_newlive_channel },
        { "theme:set", theme_set_channel },
        { "games:thumbs", games_thumbs_channel },
        { "chrome:refresh", chrome_refresh_channel },
        { "admin:open", admin_open_channel },
        { "ttwv:status", ttwv_status_channel },
        { "ttwv:show", ttwv_show_channel },
        { "ttwv:blockVideo", ttwv_block_video_channel },
    };
    return table;
}

}

// Takes ch and args by value, so they live in the coroutine frame across suspensions. ChannelCall
// holds args by reference, and reference parameters could dangle once the caller has gone on.
boost::asio::awaitable<ChannelResult> dispatch_ipc(App& app, std::string ch, Args args)
{
    ChannelCall call { app, args, core_port() };
    // The match is exact and case-sensitive: "core:status" is found, "Core:Status" is not.
    auto found = channels().find(ch);
    if (found == channels().end())
        co_return std::unexpected(fmt::format("Không có lệnh {}", ch));
    // Awaited here instead of handing the awaitable back, since call and args would be gone before
    // the handler had run.
    co_return co_await found->second(call);
}
