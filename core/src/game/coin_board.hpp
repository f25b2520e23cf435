#pragma once
// The coin board of a line: viewers and the coins the running game credited them,
// in the order they were first added, found by key, and kept ranked as they are credited.
#include "base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct CoinBoardEntry {
    std::string key; // at most 40 characters, unique on the board
    std::string name;
    std::string avatar;
    double score = 0;
    std::int64_t at = 0; // ms of the last credit
};

inline constexpr std::size_t board_key_length = 40;
inline constexpr std::size_t snapshot_board_size = 20;

class CoinBoard {
public:
    // Credits max(1, coins rounded) to the entry of `key` (of `name` when the key is
    // empty), making it when needed; empty name or avatar keep what is stored.
    void add(std::string_view key, std::string_view name, std::string_view avatar, double coins, std::int64_t now);
    void clear();
    bool empty() const { return entries_.empty(); }
    const std::vector<CoinBoardEntry>& entries() const { return entries_; }
    const CoinBoardEntry* find(std::string_view key) const;

    // The best `count`: higher score first, then the earlier credit, then board order.
    Json top_json(std::size_t count) const;
    // The `board` member of core-state.json, as compact JSON text added to `out`.
    void append_saved_json(std::string& out) const;
    // From a saved `board` object; anything else gives an empty board.
    static CoinBoard from_saved(const Json& board);

private:
    // An entry's place in the ranking; the board position breaks every tie.
    struct Rank {
        double score;
        std::int64_t at;
        std::size_t position;
    };
    struct RankOrder {
        bool operator()(const Rank& left, const Rank& right) const;
    };

    std::size_t position_for(const std::string& key, std::string_view name, std::int64_t now);
    Rank rank_at(std::size_t position) const;
    void append(CoinBoardEntry entry);

    std::vector<CoinBoardEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    // Every entry, best first: the state sent after each event lists the top 20, and
    // sorting a board of many thousand viewers for it each time held the line up.
    std::set<Rank, RankOrder> ranking_;
};

inline constexpr std::size_t donors_capacity = 50'000;

// One more donation for `key`, stored as a whole number; an empty key changes nothing.
// Past donors_capacity viewers, the one added first is forgotten.
void mark_donor(Json& donors, std::string_view key);
