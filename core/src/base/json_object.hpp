#pragma once
// The members of a JSON object: kept in the order they were first added, and found by
// key at the same cost however many there are. Objects grow with viewers (the donors,
// a game's state, the saved settings), and a plain ordered object searched member by
// member made every look-up and insert walk them all.
//
// The members sit in one vector, in order. Past a few members a hash index of their
// places is kept beside them; small objects, which are most of them, are searched as
// they are and pay nothing for it. Taking away the first member only marks it gone
// (the donors drop their oldest on every new viewer past their bound); the gone ones
// are dropped from the vector in one move once they are as many as the live ones.
// Taking away any other member moves the later ones up, as before.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace json_object_detail {

// One place of the index: the member's hash and its place in the vector plus one
// (0 for a free place).
struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t place = 0;
};

inline std::uint32_t key_hash(std::string_view key) noexcept
{
    auto full = std::hash<std::string_view> {}(key);
    return static_cast<std::uint32_t>(full ^ (full >> 32));
}

} // namespace json_object_detail

template<class Key, class T, class IgnoredLess = std::less<Key>, class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
class IndexedObject {
public:
    using key_type = Key;
    using mapped_type = T;
    // The key is not const so that the vector can move members; nothing changes a key in place.
    using value_type = std::pair<Key, T>;
    using Container = std::vector<value_type>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = const value_type&;
    using key_compare = std::equal_to<>;

    // Up to this many members an object has no index.
    static constexpr size_type unindexed_members = 8;

    IndexedObject() noexcept = default;
    explicit IndexedObject(const IgnoredAllocator&) noexcept { }
    template<class It>
    IndexedObject(It first, It last, const IgnoredAllocator& = IgnoredAllocator())
    {
        insert(first, last);
    }
    IndexedObject(std::initializer_list<value_type> members, const IgnoredAllocator& = IgnoredAllocator())
    {
        insert(members.begin(), members.end());
    }
    // The copy takes the index as it is, without hashing a key: its places are those of
    // the original less the members marked gone there, which the copy leaves out.
    IndexedObject(const IndexedObject& other)
        : items_(other.begin(), other.end())
        , slots_(other.slots_)
    {
        if (other.head_ != 0)
            for (auto& slot : slots_)
                if (slot.place != 0)
                    slot.place -= static_cast<std::uint32_t>(other.head_);
    }
    IndexedObject(IndexedObject&& other) noexcept
        : items_(std::move(other.items_))
        , slots_(std::move(other.slots_))
        , head_(std::exchange(other.head_, 0))
    {
        other.items_.clear();
        other.slots_.clear();
    }
    IndexedObject& operator=(const IndexedObject& other)
    {
        if (this != &other) {
            IndexedObject copy(other);
            swap(copy);
        }
        return *this;
    }
    IndexedObject& operator=(IndexedObject&& other) noexcept
    {
        if (this != &other) {
            IndexedObject taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    void swap(IndexedObject& other) noexcept
    {
        items_.swap(other.items_);
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
    }

    iterator begin() noexcept { return items_.begin() + static_cast<difference_type>(head_); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin() + static_cast<difference_type>(head_); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    size_type size() const noexcept { return items_.size() - head_; }
    bool empty() const noexcept { return size() == 0; }
    size_type max_size() const noexcept { return std::numeric_limits<std::uint32_t>::max() - 1; }
    size_type capacity() const noexcept { return items_.capacity() - head_; }
    void reserve(size_type members) { items_.reserve(head_ + members); }
    void clear() noexcept
    {
        items_.clear();
        slots_.clear();
        head_ = 0;
    }

    iterator find(std::string_view key) { return items_.begin() + static_cast<difference_type>(place_of(key)); }
    const_iterator find(std::string_view key) const { return items_.begin() + static_cast<difference_type>(place_of(key)); }
    size_type count(std::string_view key) const { return place_of(key) == items_.size() ? 0 : 1; }
    bool contains(std::string_view key) const { return count(key) != 0; }

    T& at(std::string_view key)
    {
        auto found = find(key);
        if (found == end())
            throw std::out_of_range("key not found");
        return found->second;
    }
    const T& at(std::string_view key) const
    {
        auto found = find(key);
        if (found == end())
            throw std::out_of_range("key not found");
        return found->second;
    }

    T& operator[](const Key& key) { return try_emplace(key).first->second; }
    T& operator[](Key&& key) { return try_emplace(std::move(key)).first->second; }
    template<class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view> && !std::is_same_v<std::remove_cvref_t<K>, Key>, int> = 0>
    T& operator[](K&& key)
    {
        return try_emplace(std::forward<K>(key)).first->second;
    }
    const T& operator[](std::string_view key) const { return at(key); }

    // Adds the member at the end unless its key is there already, which is then left as it is.
    template<class K, class... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args)
    {
        std::string_view name(key);
        auto found = place_of(name);
        if (found != items_.size())
            return { items_.begin() + static_cast<difference_type>(found), false };
        if (items_.size() >= max_size())
            throw std::length_error("JSON object too large");
        make_room_in_index();
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
            std::forward_as_tuple(std::forward<Args>(args)...));
        index_last();
        return { std::prev(items_.end()), true };
    }
    template<class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args)
    {
        return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
    }
    std::pair<iterator, bool> insert(value_type&& member)
    {
        return try_emplace(std::move(member.first), std::move(member.second));
    }
    std::pair<iterator, bool> insert(const value_type& member) { return try_emplace(member.first, member.second); }
    template<class InputIt,
        std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>, int> = 0>
    void insert(InputIt first, InputIt last)
    {
        for (; first != last; ++first)
            try_emplace(first->first, first->second);
    }

    size_type erase(std::string_view key)
    {
        auto found = find(key);
        if (found == end())
            return 0;
        erase(found);
        return 1;
    }
    iterator erase(const_iterator at)
    {
        auto place = static_cast<size_type>(at - items_.cbegin());
        unindex(place);
        if (place == head_) {
            // The first member: marked gone, its memory given back now.
            items_[place].first = Key();
            items_[place].second = T();
            ++head_;
            if (head_ == items_.size())
                clear();
            else if (head_ >= unindexed_members && head_ >= size())
                drop_gone();
            return begin();
        }
        if (place + 1 == items_.size()) {
            items_.pop_back();
            return items_.end();
        }
        items_.erase(at);
        for (auto& slot : slots_)
            if (slot.place > place + 1)
                --slot.place;
        return items_.begin() + static_cast<difference_type>(place);
    }
    iterator erase(const_iterator first, const_iterator last)
    {
        auto place = static_cast<size_type>(first - items_.cbegin()) - head_;
        auto count = static_cast<size_type>(last - first);
        if (count == 0)
            return begin() + static_cast<difference_type>(place);
        if (head_ != 0)
            drop_gone();
        items_.erase(items_.begin() + static_cast<difference_type>(place),
            items_.begin() + static_cast<difference_type>(place + count));
        rebuild_index();
        return items_.begin() + static_cast<difference_type>(place);
    }

    friend bool operator==(const IndexedObject& left, const IndexedObject& right)
    {
        return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin());
    }
    friend auto operator<=>(const IndexedObject& left, const IndexedObject& right)
    {
        return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(), right.end());
    }

private:
    using Slot = json_object_detail::Slot;

    // The place of `key` in items_, or items_.size() when it is not there.
    size_type place_of(std::string_view key) const
    {
        if (slots_.empty()) {
            for (auto place = head_; place < items_.size(); ++place)
                if (items_[place].first == key)
                    return place;
            return items_.size();
        }
        auto hash = json_object_detail::key_hash(key);
        auto mask = slots_.size() - 1;
        for (auto at = hash & mask;; at = (at + 1) & mask) {
            auto const& slot = slots_[at];
            if (slot.place == 0)
                return items_.size();
            if (slot.hash == hash && items_[slot.place - 1].first == key)
                return slot.place - 1;
        }
    }

    static size_type slots_for(size_type members)
    {
        size_type slots = 32;
        while (slots < members * 2)
            slots *= 2;
        return slots;
    }

    void put(std::vector<Slot>& slots, std::uint32_t hash, size_type place) const noexcept
    {
        auto mask = slots.size() - 1;
        auto at = hash & mask;
        while (slots[at].place != 0)
            at = (at + 1) & mask;
        slots[at] = { hash, static_cast<std::uint32_t>(place + 1) };
    }

    // Indexes every live member anew. Without room for an index the object is searched
    // member by member, which is slow but right.
    void rebuild_index() noexcept
    {
        slots_.clear();
        if (size() <= unindexed_members)
            return;
        try {
            std::vector<Slot> slots(slots_for(size()));
            for (auto place = head_; place < items_.size(); ++place)
                put(slots, json_object_detail::key_hash(items_[place].first), place);
            slots_.swap(slots);
        } catch (...) {
            slots_.clear();
        }
    }

    // Before a member is added: the index has room for it afterwards, so that adding it
    // to the index cannot fail once it is in the vector.
    void make_room_in_index()
    {
        if (slots_.empty() || (size() + 1) * 2 <= slots_.size())
            return;
        std::vector<Slot> grown(slots_.size() * 2);
        for (auto const& slot : slots_)
            if (slot.place != 0)
                put(grown, slot.hash, slot.place - 1);
        slots_.swap(grown);
    }

    void index_last() noexcept
    {
        if (!slots_.empty())
            put(slots_, json_object_detail::key_hash(items_.back().first), items_.size() - 1);
        else if (size() > unindexed_members)
            rebuild_index();
    }

    // Takes the member at `place` out of the index, moving up the ones after it in its run.
    void unindex(size_type place) noexcept
    {
        if (slots_.empty())
            return;
        auto mask = slots_.size() - 1;
        auto at = json_object_detail::key_hash(items_[place].first) & mask;
        while (slots_[at].place != place + 1)
            at = (at + 1) & mask;
        for (auto next = (at + 1) & mask; slots_[next].place != 0; next = (next + 1) & mask) {
            auto home = slots_[next].hash & mask;
            // `next` may fill the hole at `at` unless its home lies after the hole, up to `next`.
            bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
            if (!stays) {
                slots_[at] = slots_[next];
                at = next;
            }
        }
        slots_[at] = Slot {};
    }

    // The members marked gone leave the vector; the live ones move up by as many.
    void drop_gone() noexcept
    {
        auto gone = head_;
        items_.erase(items_.begin(), items_.begin() + static_cast<difference_type>(gone));
        head_ = 0;
        for (auto& slot : slots_)
            if (slot.place != 0)
                slot.place -= static_cast<std::uint32_t>(gone);
    }

    Container items_;
    std::vector<Slot> slots_; // empty, or a power of two of places at most half used
    size_type head_ = 0;      // members at the front marked gone
};
