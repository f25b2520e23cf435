#pragma once
// How the main window's stored place and size are read and written.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

struct MainPlacement {
    double width = 1320;
    double height = 880;
    // Physical pixels; only when the stored value is an object.
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
};

MainPlacement read_main_bounds(const nlohmann::ordered_json& bounds);
// {x, y, width, height}: the frame's position and the inner size divided by the
// scale, rounded half away from zero; a size that is not finite is null.
nlohmann::ordered_json main_bounds_value(std::int64_t x, std::int64_t y, double inner_width, double inner_height,
                                         double scale);
// "dark" and "light" fix the look; anything else follows the system.
enum class WindowTheme { system, light, dark };
WindowTheme theme_from_text(std::string_view text);
