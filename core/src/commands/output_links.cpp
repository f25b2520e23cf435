/*
 * Builds the links under which a line's game page can be opened, each an object with kind, label
 * and url. The two for this computer come first and need no adapter list; then come the Wi-Fi
 * links and last the Tailscale ones, which carry the view key.
 */
#include "commands/output_links.hpp"

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

#include <array>
#include <fmt/format.h>

namespace {

Json link(std::string_view kind, std::string_view label, std::string url)
{
    Json made = Json::object();
    made["kind"] = std::string(kind);
    made["label"] = std::string(label);
    made["url"] = std::move(url);
    return made;
}

// Adapters of virtual machines, containers and bridges lead nowhere a phone can reach.
bool is_virtual_adapter(std::string_view name)
{
    static const Regex windows_virtual("(?i)vethernet|virtual|vmware|vbox|wsl|hyper-v|loopback|tailscale|zerotier");
    static constexpr std::array linux_virtual { "docker", "br-", "veth", "virbr", "vnet", "lxcbr", "cni", "podman", "zt" };
    // The Linux prefixes are lowercase and count only at the start, so "br-1a2b" matches and
    // "my-br-1" does not. The pattern below ignores case and matches anywhere in the name.
    auto lower = to_lower_ascii(name);
    for (std::string_view prefix : linux_virtual)
        if (lower.starts_with(prefix))
            return true;
    return windows_virtual.search(name);
}

bool is_tailscale_adapter(std::string_view name)
{
    static const Regex tailscale("(?i)tailscale");
    return tailscale.search(name);
}

bool reachable_ipv4(const AdapterAddress& entry)
{
    return !entry.loopback && !entry.address.starts_with("127.");
}

} // namespace

Json output_links_for(std::uint16_t port, const std::vector<AdapterAddress>& adapters)
{
    auto path = fmt::format("game.html?obs=1&v={}", page_version_stamp());
    Json links = Json::array();
    links.push_back(link("studio", "🎥 TikTok LIVE Studio (nguồn Link)",
        fmt::format("http://{}:{}/{}&sound=1", loopback_alias_host(), port, path)));
    links.push_back(link("obs", "📺 OBS (Browser 1080x1920)", fmt::format("http://localhost:{}/{}{}", port, path, "&sound=1")));
    auto remote_url = [&](const AdapterAddress& entry) {
        return fmt::format("http://{}:{}/{}&max=40&sound=1&k={}", entry.address, port, path, view_key());
    };
    // Wired cards get this link too: it is for every reachable adapter not ruled out as virtual.
    // Tailscale is among the virtual names, so it appears only in the next loop.
    for (auto const& entry : adapters)
        if (reachable_ipv4(entry) && !is_virtual_adapter(entry.adapter))
            links.push_back(link("wifi", "📱 Điện thoại cùng Wi-Fi", remote_url(entry)));
    for (auto const& entry : adapters)
        if (reachable_ipv4(entry) && is_tailscale_adapter(entry.adapter))
            links.push_back(link("tailscale", "🌐 Tailscale (ở xa)", remote_url(entry)));
    return links;
}

Json output_links(std::uint16_t port)
{
    auto adapters = list_adapter_addresses();
    // A failed listing counts as no adapters, which leaves the two local links.
    return output_links_for(port, adapters ? *adapters : std::vector<AdapterAddress> {});
}
