#include "lines/registry.hpp"

#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <map>

namespace {

std::map<std::uint32_t, LineRef>& registry()
{
    static std::map<std::uint32_t, LineRef> lines;
    return lines;
}

// `PORT` counts only as digits with an optional leading plus, fitting 16 bits.
std::optional<std::uint16_t> port_from_environment()
{
    const char* raw = std::getenv("PORT");
    if (!raw)
        return std::nullopt;
    std::string_view text(raw);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::mutex& registry_mutex()
{
    static std::mutex lock;
    return lock;
}

void register_line(LineRef line)
{
    LineRef replaced;
    std::lock_guard guard(registry_mutex());
    auto& slot = registry()[line->id];
    replaced = std::move(slot);
    slot = std::move(line);
}

LineRef get_line(std::uint32_t id)
{
    std::lock_guard guard(registry_mutex());
    auto found = registry().find(id);
    return found == registry().end() ? nullptr : found->second;
}

LineRef unregister_line(std::uint32_t id)
{
    std::lock_guard guard(registry_mutex());
    auto found = registry().find(id);
    if (found == registry().end())
        return nullptr;
    auto line = std::move(found->second);
    registry().erase(found);
    return line;
}

std::vector<LineRef> list_lines()
{
    std::lock_guard guard(registry_mutex());
    std::vector<LineRef> lines;
    for (auto const& [id, line] : registry())
        lines.push_back(line);
    return lines;
}

std::expected<void, std::string> ensure_channel_free(std::string_view channel, std::uint32_t asking_line)
{
    auto wanted = to_lower_unicode(channel);
    if (wanted.empty())
        return {};
    for (auto const& line : list_lines()) {
        if (line->id == asking_line)
            continue;
        if (to_lower_unicode(line->shared->channel.get()) == wanted)
            return std::unexpected(fmt::format(
                "Kênh @{} đang kết nối ở Line {}. Ngắt kênh ở Line {} trước (Bảng điều khiển → Ngắt).", channel, line->id, line->id));
    }
    return {};
}

Json list_line_summaries()
{
    Json summaries = Json::array();
    for (auto const& line : list_lines())
        summaries.push_back(line->shared->summary.get());
    return summaries;
}

std::string lines_json_text(const std::vector<LineRef>& lines)
{
    Json list = Json::array();
    for (auto const& line : lines)
        if (line->id != 1)
            list.push_back(Json { { "id", line->id }, { "port", line->port } });
    return json_dump(list, 2);
}

void save_lines_json()
{
    // Two saves racing could leave an older list on disk than the registry; one at a time,
    // each taking its snapshot inside the lock, the last writer always has the newest list.
    static std::mutex save_lock;
    std::lock_guard guard(save_lock);
    auto text = lines_json_text(list_lines());
    if (auto written = write_file_atomic(core_paths().data / "lines.json", text); !written)
        log_line("warn", "[Line] Không lưu được danh sách line: " + written.error());
}

std::uint16_t line1_port()
{
    if (auto port = port_from_environment())
        return *port == 0 ? 3001 : *port;
    auto settings = read_json_object_file(core_paths().data / "core.json", Json::object());
    if (auto port = json_whole_number(settings.value("port", Json())); port && (*port & 0xFFFF) != 0)
        return static_cast<std::uint16_t>(*port & 0xFFFF);
    return 3001;
}

void create_lines_from_list(const Json& list)
{
    if (!list.is_array())
        return;
    for (auto const& element : list) {
        if (!element.is_object())
            continue;
        auto id = json_whole_number(element.value("id", Json()));
        auto port = json_whole_number(element.value("port", Json()));
        if (!id || !port)
            continue;
        auto line_id = static_cast<std::uint32_t>(*id);
        // A port of 0 would bind a random port, and one past 65535 would wrap onto another line's.
        if (*port == 0 || *port > 65535)
            continue;
        auto line_port = static_cast<std::uint16_t>(*port);
        if (line_id <= 1 || get_line(line_id))
            continue;
        bool port_taken = false;
        for (auto const& line : list_lines())
            port_taken = port_taken || line->port == line_port;
        if (port_taken)
            continue;
        register_line(create_line(line_id, line_port));
    }
}
