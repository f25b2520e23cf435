#pragma once
// Ranking a channel's viewers for a period by one counter, for the board in the
// game window and for the spreadsheet export.
#include "assist/assist_state.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using FanUserList = std::vector<std::pair<std::string, Json>>;

// The ranking worked out afresh from a list of viewers; the rankings kept beside
// a book always answer what this answers for the book's viewers.
Json rank_fan_users(const FanUserList& users, std::int64_t live_id, std::string_view period, std::uint64_t limit,
                    std::string_view metric);
// The state is locked by the caller. Answered from the book's kept ranking for
// the period and counter, which is brought up to the viewers changed since.
Json fan_board_rows(AssistState& state, std::string_view channel, std::string_view period, std::uint64_t limit,
                    std::string_view metric);
// The CSV document of the whole ranking by points; an empty period means "all".
std::string fan_ranking(std::string_view channel, std::string_view period);
std::string fan_time_text(std::int64_t ms);
// A name or ID cell that a spreadsheet would take for a formula is written as text.
std::string spreadsheet_text(std::string cell);
