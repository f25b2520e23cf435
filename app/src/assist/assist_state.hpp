#pragma once
// The live assistant's one process-wide record, behind one lock. It is made on
// the first operation that takes the lock; nothing holds the lock across a wait.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using Json = nlohmann::ordered_json;

// A book's viewers in the order they first came, found by key without a scan:
// every live event looks its viewer up.
class FanUsers {
public:
    Json* find(const std::string& key);
    const Json* find(const std::string& key) const;
    Json& append(const std::string& key, Json user);
    std::size_t size() const { return entries_.size(); }
    void clear();
    const std::vector<std::pair<std::string, Json>>& entries() const { return entries_; }
    Json to_json() const;
    static FanUsers from_json(const Json& users);

private:
    std::vector<std::pair<std::string, Json>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct FanBook {
    std::string name;
    std::string channel;
    FanUsers users;
    std::int64_t live_id = 1;
    std::int64_t last_at = 0;
    bool dirty = false;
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
