#pragma once
// The fan book: per TikTok channel, every viewer's lifetime totals and counters
// by local day and by live, kept in memory and written whole as compact JSON to
// data/fans/<stem>.json.
#include "assist/assist_state.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

std::string fan_book_stem(std::string_view channel);
std::filesystem::path fan_book_path(std::string_view stem);
// The state is locked by the caller. A file that does not parse is kept as
// "<stem>.json.bad" and the book starts empty.
FanBook& load_fan_book(AssistState& state, std::string_view channel);
// The book's file form, from a book as it is in memory.
Json fan_book_to_json(const FanBook& book);
std::string fan_book_text(const FanBook& book);
// Marks the book for the next save; the state is locked by the caller.
void mark_fan_book_changed(AssistState& state, FanBook& book);
// Whether the oldest marked change has waited `longest` or more.
bool fan_books_due(const AssistState& state, std::chrono::steady_clock::time_point now, std::chrono::milliseconds longest);
// Writes every marked book; saves never overlap.
void save_fan_book();
Json reset_fan_book(std::string_view channel);
Json start_new_live(std::string_view channel);
Json fan_book_summary(std::string_view channel);

// "%Y-%m-%d" in local time; empty when the time is no date.
std::string day_key(std::int64_t ms);
Json empty_counters();
Json round_to_tenth(double value);
// The value when it is an integer that fits a signed 64-bit number.
std::optional<std::int64_t> exact_int64(const Json* value);
