/*
 * Holds the line's list of socket clients, and works out its folder, default settings and output
 * device key. The client list is never edited in place: each change publishes a new one under the
 * lock, so a reader goes on using the list it took without holding the lock.
 */
#include "lines/line.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

WsClients::List WsClients::list() const
{
    std::lock_guard guard(lock_);
    return list_;
}

void WsClients::set(std::vector<WsClient> clients)
{
    auto next = std::make_shared<const std::vector<WsClient>>(std::move(clients));
    // Declared after `next`, so the lock is released before the replaced list is let go.
    std::lock_guard guard(lock_);
    list_.swap(next);
}

template<class Change>
void WsClients::change(Change&& change)
{
    List old; // let go of after the lock, should it hold a client's last count
    std::lock_guard guard(lock_);
    // Copied under the lock, so two changes at once cannot lose one another's clients.
    auto next = std::make_shared<std::vector<WsClient>>(*list_);
    change(*next);
    old = std::exchange(list_, std::move(next));
}

void WsClients::add(WsClient client)
{
    change([&](std::vector<WsClient>& clients) { clients.push_back(std::move(client)); });
}

void WsClients::remove(const std::vector<std::uint64_t>& ids)
{
    change([&](std::vector<WsClient>& clients) {
        std::erase_if(clients, [&](const WsClient& client) { return std::ranges::find(ids, client.id) != ids.end(); });
    });
}

std::filesystem::path line_folder(std::uint32_t id)
{
    if (id == 1)
        return core_paths().data;
    return core_paths().data / fmt::format("line-{}", id);
}

Json default_core_settings()
{
    return Json {
        { "port", 3001 },
        { "lastGame", "" },
        { "tiktokUser", "" },
        { "output", "speaker" },
        { "openPreview", true },
        { "ttsEnabled", true },
        { "ttsEngine", "google" },
        { "ttsVoice", "vi" },
        { "autoSim", false },
        { "autoSimIntervalMs", 9500 },
        { "commentLimitSec", 60 },
        { "commentLimitGifterSec", 30 },
    };
}

std::string output_device_key(std::string_view output)
{
    if (output == "source")
        return "";
    if (output == "cable")
        return "cable input";
    // "dev: Speakers " becomes "speakers".
    if (output.starts_with("dev:"))
        return to_lower_unicode(trim_unicode_space(output.substr(4)));
    // Every other value, "speaker" and an empty text included, ends here.
    return "realtek";
}
