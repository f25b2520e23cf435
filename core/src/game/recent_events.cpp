/*
 * Keeps the list and its texts in step, so index i means the same event in both.
 */
#include "game/recent_events.hpp"

void RecentEvents::assign(const Json& list)
{
    clear();
    if (!list.is_array())
        return;
    list_ = list;
    for (auto const& entry : list_)
        texts_.push_back(json_dump(entry));
}

void RecentEvents::clear()
{
    list_ = Json::array();
    texts_.clear();
}

void RecentEvents::add_newest(Json entry, std::size_t limit)
{
    // The text is made before the entry is moved away.
    texts_.push_front(json_dump(entry));
    list_.insert(list_.begin(), std::move(entry));
    while (texts_.size() > limit) {
        texts_.pop_back();
        list_.erase(list_.end() - 1);
    }
}
