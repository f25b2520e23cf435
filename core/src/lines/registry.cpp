/*
 * Keeps the lines in one id-ordered map behind one mutex, and derives the channel check, the
 * summaries and lines.json from it. Lookups hand out shared pointers, so a line taken out of the
 * map lives on while someone still holds it. Work over many lines runs on the copy from
 * list_lines, so the registry mutex is free again before a line's own locks are taken or the file
 * is written. That mutex is not recursive: whoever holds registry_mutex() must not call the
 * functions here that lock it.
 */
#include "lines/registry.hpp"

#include "base/file_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <map>

namespace {

std::map<std::uint32_t, LineRef>& registry()
{
    static std::map<std::uint32_t, LineRef> lines;
    return lines;
}

} // namespace

std::mutex& registry_mutex()
{
    static std::mutex lock;
    return lock;
}

void register_line(LineRef line)
{
    // Declared before the guard, so it is destroyed after the unlock: if this was the last
    // reference to an older line with the same id, its destructor runs outside the mutex.
    LineRef replaced;
    std::lock_guard guard(registry_mutex());
    auto& slot = registry()[line->id];
    replaced = std::move(slot);
    slot = std::move(line);
}

LineRef get_line(std::uint32_t id)
{
    std::lock_guard guard(registry_mutex());
    // Uses find because operator[] would insert a null line for an unknown id, and loops over the
    // registry dereference every entry.
    auto found = registry().find(id);
    return found == registry().end() ? nullptr : found->second;
}

LineRef unregister_line(std::uint32_t id)
{
    std::lock_guard guard(registry_mutex());
    auto found = registry().find(id);
    if (found == registry().end())
        return nullptr;
    // Moved out before the erase, so the caller receives the map's own reference.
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
    // Lines without a channel never clash with each other.
    if (wanted.empty())
        return {};
    for (auto const& line : list_lines()) {
        // A line may ask again for the channel it already holds.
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
    if (auto port = number_setting("PORT", 0, 65535))
        return *port == 0 ? 3001 : static_cast<std::uint16_t>(*port);
    auto settings = read_json_object_file(core_paths().data / "core.json", Json::object());
    // Only the low 16 bits count: 70000 becomes 4464, while 65536 becomes 0 and falls through to
    // 3001.
    if (auto port = json_whole_number(settings.value("port", Json())); port && (*port & 0xFFFF) != 0)
        return static_cast<std::uint16_t>(*port & 0xFFFF);
    return 3001;
}
