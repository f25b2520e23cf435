#pragma once
// The state a line thread owns and lends to every job, live event and tick.
// Only that thread touches it; other threads see the copies it publishes.
#include "lines/line.hpp"
#include "game/coin_board.hpp"
#include "game/running_game.hpp"
#include "lines/line_jobs.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct LineScript; // the line's script machine, owned by the line thread
struct MusicStore; // a music library, opened by the game life cycle or a script

using SteadyTime = std::chrono::steady_clock::time_point;

// Keys in the order they were last put; the oldest go once more than `capacity` are held.
template<class Value>
class RecentMap {
public:
    void put(const std::string& key, Value value, std::size_t capacity)
    {
        if (auto found = index_.find(key); found != index_.end()) {
            order_.erase(found->second);
            index_.erase(found);
        }
        order_.emplace_back(key, std::move(value));
        index_[key] = std::prev(order_.end());
        while (order_.size() > capacity) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }
    const Value* get(const std::string& key) const
    {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    void remove(const std::string& key)
    {
        if (auto found = index_.find(key); found != index_.end()) {
            order_.erase(found->second);
            index_.erase(found);
        }
    }
    void clear()
    {
        order_.clear();
        index_.clear();
    }
    std::size_t size() const { return order_.size(); }
    // Oldest first.
    const std::list<std::pair<std::string, Value>>& entries() const { return order_; }

private:
    std::list<std::pair<std::string, Value>> order_;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, Value>>::iterator> index_;
};

// A set that forgets its oldest keys beyond `limit`, so a long live never grows it without end.
class BoundedKeySet {
public:
    explicit BoundedKeySet(std::size_t limit)
        : limit_(limit)
    {
        keys_.reserve(limit);
    }
    // True when the key was new.
    bool insert(const std::string& key)
    {
        if (!keys_.insert(key).second)
            return false;
        order_.push_back(key);
        while (order_.size() > limit_) {
            keys_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }
    bool contains(const std::string& key) const { return keys_.contains(key); }
    void clear()
    {
        keys_.clear();
        order_.clear();
    }
    std::size_t size() const { return keys_.size(); }

private:
    std::size_t limit_;
    std::unordered_set<std::string> keys_;
    std::deque<std::string> order_;
};

struct RecentEventEntry {
    std::string id;
    std::int64_t timestamp = 0;
    std::string type;
    std::string text;
    double coins = 0;
    std::string user;
};

struct LiveStats {
    std::deque<std::string> errors; // newest first, at most 10
    std::uint64_t chat = 0;
    std::uint64_t member = 0;
    std::uint64_t like = 0;
    std::uint64_t gift = 0;
    std::uint64_t social = 0;
    std::uint64_t blocked = 0;
    std::int64_t last_event_at = 0;
};

// A game.* call the rules have not answered yet.
struct PendingGameCall {
    std::string method; // as called, "game." included
    ReplySender<RpcResult> reply;
};
inline constexpr std::size_t pending_game_calls_limit = 256;

struct LineMusic {
    Json settings = Json::object(); // music-cfg.json
    std::filesystem::path settings_path;
    std::shared_ptr<MusicStore> store;
};

struct ScriptTimer {
    SteadyTime due;
    std::uint64_t id;
    friend bool operator>(const ScriptTimer& a, const ScriptTimer& b)
    {
        return a.due != b.due ? a.due > b.due : a.id > b.id;
    }
};
// Earliest due first, ties by the lower id.
using ScriptTimerQueue = std::priority_queue<ScriptTimer, std::vector<ScriptTimer>, std::greater<ScriptTimer>>;

inline constexpr std::size_t seen_messages_limit = 2048;

struct LineEngine {
    // Fixed at set-up.
    std::uint32_t id = 0;
    std::uint16_t port = 0;
    std::shared_ptr<LineShared> shared;
    CommandSender self;                   // posts to this very line, to run after the current message
    std::shared_ptr<EventChannel> events; // handed to the tasks that produce live events
    std::filesystem::path line_dir;
    std::filesystem::path core_json_path;
    std::filesystem::path preview_profile_dir;
    std::filesystem::path preview_pid_path;
    LineScript* script = nullptr; // set once the machine is built; lives as long as the thread

    // Settings and status.
    Json settings = Json::object(); // core.json over its defaults
    std::string default_name = "Bạn Hữu Duyên";
    Json tiktok = Json { { "connected", false }, { "connecting", false }, { "username", "" }, { "roomId", nullptr },
        { "viewerCount", 0 }, { "lastError", nullptr } };
    std::string channel;
    std::uint64_t sid = 0;
    bool gifts_only = false;
    bool prepared_only = false;
    bool reloading = false;        // a rules reload is under way
    int config_depth = 0;          // nested onConfig calls under way
    bool config_depth_warned = false;
    bool sim = false;
    bool direct = false;
    bool waiting_live = false;

    // Coin board and viewers.
    CoinBoard board;
    std::string board_room_id;
    Json donors = Json::object(); // viewer key -> gift count, insertion order
    std::unordered_set<std::string> gifters;
    std::deque<RecentEventEntry> recent_events; // newest first
    RecentMap<std::int64_t> active_viewers;     // capacity 800
    RecentMap<std::int64_t> spoken_at;          // capacity 1500
    RecentMap<std::int64_t> join_recent;
    RecentMap<std::int64_t> comment_recent;     // capacity 600
    RecentMap<std::int64_t> comment_limit_at;   // capacity 5000
    RecentMap<std::int64_t> gift_recent;        // capacity 500
    RecentMap<std::int64_t> gift_recent2;       // capacity 500
    BoundedKeySet seen_messages { seen_messages_limit };
    LiveStats live_stats;

    // Times, ms since 1970.
    std::int64_t last_real_at = 0;
    std::int64_t last_spoken_at = 0;
    std::int64_t last_welcome_at = 0;
    std::int64_t next_reconnect_at = 0;
    std::int64_t direct_wait_since = 0;
    std::int64_t last_packet_at = 0;
    std::int64_t connected_at = 0;
    std::int64_t waiting_since = 0;
    std::int64_t waiting_checked_at = 0;

    // Game and music.
    std::optional<RunningGame> game;
    std::optional<std::filesystem::path> core_state_path;
    std::optional<LineMusic> music;
    std::map<std::uint64_t, std::shared_ptr<MusicStore>> music_handles;
    std::uint64_t music_handle_seq = 0;

    // Script bridge.
    std::unordered_map<std::uint64_t, SteadyTime> timer_due;
    ScriptTimerQueue timer_queue;
    std::map<std::uint64_t, PendingGameCall> pending_rpcs; // at most pending_game_calls_limit
    std::uint64_t rpc_seq = 0;
    std::uint32_t retry_count = 0;

    // Deadlines.
    SteadyTime tick_at {};
    SteadyTime tick2_at {};     // the live session's two-second step
    SteadyTime start_mark_at {}; // thirty seconds after the thread started
    std::optional<SteadyTime> state_save_due;
    SteadyTime next_signature_check {};
    std::optional<SteadyTime> state_push_due;
    std::optional<SteadyTime> auto_sim_start_due;
    std::optional<SteadyTime> auto_sim_step_due;
};
