#pragma once
// A map that remembers the order in which its keys were last put.
#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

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

// The keys of a RecentMap without values: present or not, the oldest forgotten first.
class RecentSet {
public:
    void add(const std::string& key, std::size_t capacity) { keys_.put(key, true, capacity); }
    bool contains(const std::string& key) const { return keys_.get(key) != nullptr; }
    void clear() { keys_.clear(); }
    std::size_t size() const { return keys_.size(); }

private:
    RecentMap<bool> keys_;
};
