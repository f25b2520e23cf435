#pragma once
// The live assistant's one process-wide record, behind one lock. It is made on
// the first operation that takes the lock; nothing holds the lock across a wait.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using Json = nlohmann::ordered_json;

// A book's viewers in the order they first came, found by key without a scan:
// every live event looks its viewer up. A record handed out for change counts as
// changed, so that the rankings kept beside the book look again at those records
// and at no others.
class FanUsers {
public:
    FanUsers();
    Json* find(const std::string& key);
    const Json* find(const std::string& key) const;
    Json& append(const std::string& key, Json user);
    std::size_t size() const { return entries_.size(); }
    void clear();
    const std::vector<std::pair<std::string, Json>>& entries() const { return entries_; }
    Json to_json() const;
    static FanUsers from_json(const Json& users);
    // The places handed out for change since the last call, each once.
    std::vector<std::size_t> take_changed();
    // Differs between any two tables and after a clear: places of another
    // generation mean other viewers.
    std::uint64_t generation() const { return generation_; }

private:
    void mark(std::size_t place);

    std::vector<std::pair<std::string, Json>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::size_t> changed_;
    std::vector<bool> marked_;
    std::uint64_t generation_;
};

// One ranking of a book kept up to date as its viewers change: the overlay asks
// for it every second for every window, and a pass over a book of many thousand
// viewers took a tenth of a second. It holds for one counter and one kind of
// period, as of one day (the periods counted in days) and one live.
struct KeptRanking {
    std::uint64_t generation = 0;
    std::string today;
    std::int64_t live_id = 0;
    // Rounded score by place, for the viewers listed (points above zero).
    std::vector<std::optional<std::int64_t>> score_at;
    // Highest score first, equal scores in book order.
    std::set<std::pair<std::int64_t, std::size_t>> order;
};

struct FanBook {
    std::string name;
    std::string channel;
    FanUsers users;
    std::int64_t live_id = 1;
    std::int64_t last_at = 0;
    bool dirty = false;
    // By kind of period and counter key.
    std::map<std::pair<std::string, std::string>, KeptRanking> rankings;
};

struct ReaderItem {
    std::string text;
    std::int64_t queued_at = 0;
    bool priority = false;
};

struct ReaderQueue {
    std::deque<ReaderItem> items;
    std::deque<std::string> recent;
    std::string current;
    std::unordered_map<std::string, std::int64_t> last_by_viewer;
    bool busy = false;
};

// What the runner keeps of one connection task: whose it is, and how to stop it.
struct AssistClientTask {
    std::function<void()> cancel;
    std::shared_ptr<std::atomic<bool>> ended;
};

struct AssistClient {
    std::uint32_t line = 0;
    AssistClientTask task;
};

struct AssistState {
    Json settings;
    std::map<std::string, FanBook> books;
    // When the oldest change that no save has taken yet was marked; none while every book is on disk.
    std::optional<std::chrono::steady_clock::time_point> books_unsaved_since;
    std::unordered_map<std::uint16_t, Json> line_by_port;
    std::unordered_map<std::uint16_t, AssistClient> clients;
    std::unordered_map<std::uint32_t, ReaderQueue> reader_queues;
};

std::mutex& assist_lock();
// The state, made first when absent; the caller holds assist_lock().
AssistState& assist_state_locked();

// Runs `work` on the state under its lock.
template<class Work>
auto with_assist_state(Work&& work)
{
    std::lock_guard guard(assist_lock());
    return work(assist_state_locked());
}

// Test builds and tests: forgets the state, so the next use makes it again.
void reset_assist_state_for_tests();
