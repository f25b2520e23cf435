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
        auto key = "voice." + std::string(name);
        if (auto found = game->cfg.find(key); found != game->cfg.end())
            return *found;
        if (auto voice = game->meta.find("voice"); voice != game->meta.end() && voice->is_object())
            if (auto found = voice->find(std::string(name)); found != voice->end())
                return *found;
    }
    auto defaults = default_voice_settings();
    auto found = defaults.find(std::string(name));
    return found == defaults.end() ? Json() : *found;
}

bool update_crowd_only_gifts(LineEngine& engine)
{
    auto& gate = voice_gate(engine);
    auto const& tiktok = live_session(engine).tiktok;
    double viewers = json_to_f64(tiktok.value("viewerCount", Json(0)));
    if (std::isnan(viewers) || viewers < 0)
        viewers = 0;
    double threshold = json_to_f64(read_voice_setting(engine, "crowdOnlyGifts"));
    if (std::isnan(threshold) || threshold <= 0) {
        gate.gifts_only = false;
        return false;
    }
    auto shown = static_cast<std::uint64_t>(std::min(viewers, 1e15));
    if (!gate.gifts_only && viewers >= threshold) {
        gate.gifts_only = true;
        line_log(engine, "log", fmt::format("[Giọng đọc] {} người xem -> CHỈ ĐỌC QUÀ", shown));
    } else if (gate.gifts_only && viewers < std::floor(threshold * 0.9)) {
        gate.gifts_only = false;
        line_log(engine, "log", fmt::format("[Giọng đọc] {} người xem -> đọc như bình thường", shown));
    }
    return gate.gifts_only;
}

namespace {

const SnapshotMemberTable voice_gate_members {
    { 8, "ttsStrict", [](LineEngine& engine) { return Json(voice_gate(engine).gifts_only); } },
};

} // namespace
