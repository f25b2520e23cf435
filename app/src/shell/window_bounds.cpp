/*
 * Turns stored window bounds into a placement and back, and theme names into the enum, without
 * touching GTK. Reading is lenient: a member that is missing or of the wrong type gets its own
 * default, so one bad value does not lose the others.
 */
#include "shell/window_bounds.hpp"

#include <cmath>

namespace {

double size_member(const nlohmann::ordered_json& bounds, const char* key, double fallback)
{
    auto member = bounds.find(key);
    return member != bounds.end() && member->is_number() ? member->get<double>() : fallback;
}

// Keeps the low 32 bits of a whole number: -8 stays -8, and 4294967196 becomes -100. A fraction
// such as 10.5, or a text, gives 100.
std::int32_t position_member(const nlohmann::ordered_json& bounds, const char* key)
{
    auto member = bounds.find(key);
    if (member == bounds.end())
        return 100;
    if (member->is_number_integer())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::int64_t>()));
    if (member->is_number_unsigned() && member->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(member->get<std::uint64_t>()));
    return 100;
}

nlohmann::ordered_json rounded(double value)
{
    if (!std::isfinite(value))
        return nullptr;
    return std::round(value);
}

}

MainPlacement read_main_bounds(const nlohmann::ordered_json& bounds)
{
    MainPlacement placement;
    if (!bounds.is_object())
        return placement;
    placement.width = size_member(bounds, "width", 1320);
    placement.height = size_member(bounds, "height", 880);
    placement.x = position_member(bounds, "x");
    placement.y = position_member(bounds, "y");
    return placement;
}

nlohmann::ordered_json main_bounds_value(std::int64_t x, std::int64_t y, double inner_width, double inner_height,
                                         double scale)
{
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["x"] = x;
    value["y"] = y;
    // An inner width of 2641 at scale 2 is 1320.5 and is stored as 1321.
    value["width"] = rounded(inner_width / scale);
    value["height"] = rounded(inner_height / scale);
    return value;
}

WindowTheme theme_from_text(std::string_view text)
{
    if (text == "dark")
        return WindowTheme::dark;
    if (text == "light")
        return WindowTheme::light;
    return WindowTheme::system;
}
