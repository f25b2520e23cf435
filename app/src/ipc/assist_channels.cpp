/*
 * Serves the live assistant's requests. The page names a line, while the fan book is kept by
 * channel, so most handlers first look up the line's cached item and take the channel from it; the
 * reader's queue is addressed by the line itself. Exporting, resetting and starting a new live go
 * through run_blocking, and engine starts become tasks of their own.
 */
#include "ipc/assist_channels.hpp"

#include "assist/assist_settings.hpp"
#include "assist/fan_book.hpp"
#include "assist/fan_rankings.hpp"
#include "assist/overlay_data.hpp"
#include "assist/reader_queue.hpp"
#include "base/app_log.hpp"
#include "base/files.hpp"
#include "ipc/report_channel.hpp"
#include "preview/reader_voice.hpp"
#include "shell/dialogs.hpp"
#include "speech/engine_paths.hpp"
#include "speech/speech_servers.hpp"
#include "windows/shared_state.hpp"

#include <fmt/format.h>

namespace {

std::string channel_of(const Json& item)
{
    return member_text(item, "channel");
}

std::uint32_t line_of(ChannelCall& call)
{
    return parse_line_id(arg(call.args, 0));
}

// True when the patch mentions either key, whatever its value, even null.
bool names_reader_voice(const Json& patch)
{
    const Json* reader = member(patch, "reader");
    return reader && reader->is_object() && (reader->contains("engine") || reader->contains("voice"));
}

boost::asio::awaitable<void> start_vieneu_detached()
{
    // A start that fails leaves its reason in the engine's status, which the page shows.
    (void)co_await start_vieneu_server();
}

boost::asio::awaitable<void> start_omni_detached()
{
    // A start that fails leaves its reason in the engine's status, which the page shows.
    (void)co_await start_omni_server();
}

// This refusal travels as an ordinary result, not as an unexpected one, so the invoke itself
// succeeds and the page has to look at ok.
Json failure(std::string error)
{
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = std::move(error);
    return reply;
}

}

std::string fan_export_file_name(const std::string& channel, const std::string& today)
{
    return fmt::format("so-fan-{}-{}.csv", channel.empty() ? std::string("thu") : channel, today);
}

boost::asio::awaitable<ChannelResult> assist_get_channel(ChannelCall& call)
{
    std::uint32_t line = line_of(call);
    Json item = cached_line(line);
    std::string channel = channel_of(item);
    Json reply = Json::object();
    reply["cfg"] = assist_settings();
    reply["book"] = fan_book_summary(channel);
    reply["reader"] = reader_queue_info(line);
    reply["channel"] = channel;
    reply["overlay"] = build_overlay_data(item);
    co_return reply;
}

boost::asio::awaitable<ChannelResult> assist_set_channel(ChannelCall& call)
{
    const Json& patch = arg(call.args, 0);
    auto result = assist_settings_set(patch);
    if (!result)
        co_return failure(result.error());
    // Asks the patch and not the result, so a change to other settings does not touch the reader's
    // voice.
    if (names_reader_voice(patch))
        sync_reader_voice(true);
    const Json* reader = member(*result, "reader");
    // Taken from the resulting settings, so a patch that leaves the engine out can still start the
    // one already chosen.
    std::string engine = reader ? member_text(*reader, "engine") : std::string();
    if (engine == "vieneu" && vieneu_installed())
        spawn_task(start_vieneu_detached(), "start_vieneu_server");
    else if (engine == "omni" && omni_installed() && omni_model_present())
        spawn_task(start_omni_detached(), "start_omni_server");
    co_return *result;
}

boost::asio::awaitable<ChannelResult> assist_csv_channel(ChannelCall& call)
{
    std::string channel = channel_of(cached_line(line_of(call)));
    std::string period = arg_text(call.args, 1);
    SaveDialogRequest dialog { fan_export_file_name(channel, local_time_text("%Y-%m-%d")), "Lưu sổ fan", "Excel CSV",
                               { "csv" } };
    // The dialog comes before the ranking is built, so a cancelled export costs no work.
    auto path = co_await pick_save_path(std::move(dialog));
    if (!path)
        co_return nullptr;
    // Captures copies, so the work depends on nothing in the coroutine's frame. The ranking is
    // built inside the lambda too, which keeps both steps in run_blocking.
    auto write_export = [channel, period, target = *path] { return write_whole_file(target, fan_ranking(channel, period)); };
    auto written = co_await run_blocking(std::move(write_export));
    if (!written) {
        std::string error = fmt::format("Không lưu được sổ fan: {}", written.error());
        // The log line adds the target path; the page gets the error without it.
        append_app_log(fmt::format("[Đọc bình luận] {} ({})", error, valid_utf8(path->string())));
        co_return failure(error);
    }
    co_return valid_utf8(path->string());
}

boost::asio::awaitable<ChannelResult> assist_reset_channel(ChannelCall& call)
{
    std::string channel = channel_of(cached_line(line_of(call)));
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto reset = [channel] { return reset_fan_book(channel); };
    co_return co_await run_blocking(std::move(reset));
}

boost::asio::awaitable<ChannelResult> assist_clear_channel(ChannelCall& call)
{
    // Works on the line's queue alone, so no channel is looked up.
    co_return clear_reader_queue(line_of(call));
}

boost::asio::awaitable<ChannelResult> assist_newlive_channel(ChannelCall& call)
{
    std::string channel = channel_of(cached_line(line_of(call)));
    // The channel is looked up first and captured by value; only the change to the fan book runs
    // in run_blocking.
    auto new_live = [channel] { return start_new_live(channel); };
    co_return co_await run_blocking(std::move(new_live));
}
