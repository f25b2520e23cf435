/*
 * Looks up voice settings through their layers and keeps the gifts-only mode in step with the
 * room's size. update_crowd_only_gifts reads the viewer count and threshold afresh at each call,
 * and set_gifts_only changes the stored flag and logs only when the mode really flips.
 */
#include "live/voice_gate.hpp"

#include "game/config_schema.hpp"
#include "game/game_state.hpp"
#include "lines/line_tables.hpp"
#include "live/session.hpp"
#include "script/host_functions.hpp"

#include <cmath>
#include <fmt/format.h>

Json read_voice_setting(const LineEngine& engine, std::string_view name)
{
    auto const& game = game_state(engine).game;
    if (game) {
        // cfg holds flat keys such as "voice.welcome", while the meta section nests the bare name
        // under "voice".
        auto key = "voice." + std::string(name);
        if (auto found = game->cfg.find(key); found != game->cfg.end())
            return *found;
        if (auto voice = game->meta.find("voice"); voice != game->meta.end() && voice->is_object())
            if (auto found = voice->find(std::string(name)); found != voice->end())
                return *found;
    }
    auto defaults = default_voice_settings();
    auto found = defaults.find(std::string(name));
    // A name without a default gives a null Json, which callers have to expect.
    return found == defaults.end() ? Json() : *found;
}

namespace {

// Says that reading changes to gifts only, or back to normal.
void set_gifts_only(LineEngine& engine, bool on, double viewers)
{
    auto& gate = voice_gate(engine);
    if (gate.gifts_only == on)
        return;
    gate.gifts_only = on;
    // The cap keeps the conversion to an integer within range.
    auto shown = static_cast<std::uint64_t>(std::min(viewers, 1e15));
    line_log(engine, "log", fmt::format("[Giọng đọc] {} người xem -> {}", shown, on ? "CHỈ ĐỌC QUÀ" : "đọc như bình thường"));
}

} // namespace

bool update_crowd_only_gifts(LineEngine& engine)
{
    double viewers = static_cast<double>(std::max<std::int64_t>(live_session(engine).tiktok.viewer_count, 0));
    // Entering and leaving use different limits so that a count hovering at the threshold does not
    // flip the mode. With 100, it starts at 100 viewers, still holds at 90 and ends at 89.
    double threshold = json_to_f64(read_voice_setting(engine, "crowdOnlyGifts"));
    // Switching the threshold off ends a gifts-only spell as audibly as a thinning room does.
    if (std::isnan(threshold) || threshold <= 0)
        set_gifts_only(engine, false, viewers);
    else if (!voice_gate(engine).gifts_only)
        set_gifts_only(engine, viewers >= threshold, viewers);
    else if (viewers < std::floor(threshold * 0.9))
        set_gifts_only(engine, false, viewers);
    return voice_gate(engine).gifts_only;
}
