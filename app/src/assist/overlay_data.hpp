#pragma once
// The top-fan board's data for one line: the `fan` settings the board is drawn
// with, and one ranking per configured period.
#include <nlohmann/json.hpp>

nlohmann::ordered_json build_overlay_data(const nlohmann::ordered_json& line_item);
