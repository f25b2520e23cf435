#pragma once
// The newest events of a game, newest first, each kept with its compact text: every
// live event's snapshot writes the newest of them, and an entry never changes once it
// is in the list, so each is written once instead of once for every snapshot.
#include "base/json.hpp"

#include <cstddef>
#include <deque>
#include <string>

class RecentEvents {
public:
    // A list read back from a file; anything but an array leaves it empty.
    void assign(const Json& list);
    void clear();
    // The oldest entries beyond `limit` fall off.
    void add_newest(Json entry, std::size_t limit);

    std::size_t size() const { return texts_.size(); }
    const Json& list() const { return list_; }
    const std::string& text_of(std::size_t i) const { return texts_[i]; }

private:
    Json list_ = Json::array();
    std::deque<std::string> texts_; // json_dump of list_[i]
};
