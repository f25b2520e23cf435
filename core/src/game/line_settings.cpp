/*
 * Reads switches from the line's settings and queues their file only when needed.
 */
#include "game/line_settings.hpp"

#include "base/file_writer.hpp"
#include "lines/line_engine.hpp"

#include <mutex>

bool is_core_setting_on(const LineEngine& engine, std::string_view key)
{
    auto found = engine.settings.find(std::string(key));
    return found != engine.settings.end() && json_truthy(*found);
}

void save_core_json(LineEngine& engine)
{
    Json copy = engine.settings;
    {
        auto& slot = engine.shared->settings_written;
        std::lock_guard guard(slot.lock);
        std::error_code ec;
        // An equal value is skipped only while the file exists, so a deleted core.json is written
        // again at the next save.
        if (slot.value == copy && std::filesystem::exists(engine.core_json_path, ec))
            return;
        slot.value = copy;
    }
    queue_file_write(engine.core_json_path, json_dump(copy, 2));
}
