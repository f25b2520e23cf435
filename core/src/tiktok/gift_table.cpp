/*
 * Looks up gift names and diamond values in one table, and fills that table from gift lists and
 * from complete gifts that pass through. The public functions take the table's lock once and hold
 * it to their end, while the helpers that read or write entries rely on it. The mutex is not
 * recursive, so a helper that locked again would break this. Values leave as copies, so no caller
 * keeps a reference into the map after the lock is released.
 */
#include "tiktok/gift_table.hpp"

#include "base/text.hpp"

#include <limits>

using namespace webcast;

namespace {

// Runs while the table is still being made and no other thread can reach it, so it needs no lock.
void init_gift_table(GiftTable& table)
{
    static const std::pair<std::int64_t, GiftInfo> built_in[] = {
        { 5655, { "Rose", 1 } },
        { 5269, { "TikTok", 1 } },
        { 5650, { "GG", 1 } },
        { 5487, { "Finger Heart", 5 } },
        { 5658, { "Perfume", 20 } },
        { 5879, { "Doughnut", 30 } },
        { 5660, { "Hand Heart", 100 } },
        { 7168, { "Money Gun", 500 } },
        { 6267, { "Corgi", 299 } },
        { 6064, { "Galaxy", 1000 } },
    };
    table.entries.reserve(1024);
    for (auto const& [id, info] : built_in)
        table.entries.emplace(id, info);
}

// Caller holds the lock.
void store(GiftTable& table, std::int64_t id, std::string name, std::int32_t diamonds)
{
    // A refused entry is dropped silently: callers are not told whether the table took it.
    if (name.size() > gift_name_limit)
        return; // no real gift has such a name; keep the table small
    auto found = table.entries.find(id);
    if (found != table.entries.end()) {
        found->second = GiftInfo { std::move(name), diamonds };
        return;
    }
    if (table.entries.size() >= gift_table_limit)
        return;
    table.entries.emplace(id, GiftInfo { std::move(name), diamonds });
}

// A JSON integer inside the signed 64-bit range.
std::optional<std::int64_t> json_i64(const Json& value)
{
    // Unsigned numbers must be tested first, because is_number_integer is true for them as well
    // and a value above the signed maximum would then be converted instead of refused.
    if (value.is_number_unsigned()) {
        auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> member_i64(const Json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    return json_i64(*found);
}

// Caller holds the lock.
void read_gift_entry(GiftTable& table, const Json& entry)
{
    if (!entry.is_object())
        return;
    // A missing or unusable id becomes 0 and is turned away by the range check below.
    std::int64_t id = member_i64(entry, "id").value_or(0);
    std::string name;
    if (auto found = entry.find("name"); found != entry.end() && found->is_string())
        name = std::string(trim_unicode_space(found->get_ref<const std::string&>()));
    auto diamonds = member_i64(entry, "diamond_count");
    // The second spelling is read only when the first is absent or is no integer in range; a first
    // value of 0 still wins and makes the entry fail.
    if (!diamonds)
        diamonds = member_i64(entry, "diamondCount");
    if (!diamonds)
        return;
    // Keeps the low 32 bits and reads them as signed: 2147483648 turns negative and is refused
    // below, while 4294967301 becomes 5.
    auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*diamonds)));
    if (id <= 0 || name.empty() || count <= 0)
        return;
    store(table, id, std::move(name), count);
}

void read_gift_array(GiftTable& table, const Json& holder)
{
    auto gifts = holder.find("gifts");
    if (gifts == holder.end() || !gifts->is_array())
        return;
    for (auto const& entry : *gifts)
        read_gift_entry(table, entry);
}

} // namespace

GiftTable& gift_table()
{
    // The language runs this initialiser once even when several threads arrive together, so the
    // table is complete before anyone gets a reference.
    static GiftTable* table = [] {
        auto* made = new GiftTable; // never torn down: push tasks may still use it at exit
        init_gift_table(*made);
        return made;
    }();
    return *table;
}

void parse_gift_list(const Json& value)
{
    auto& table = gift_table();
    // Held for the whole list, so other threads see the table before or after the list but never
    // halfway through it.
    std::lock_guard guard(table.lock);
    if (!value.is_object())
        return;
    auto inner = value.find("data");
    if (inner == value.end() || !inner->is_object())
        return;
    read_gift_array(table, *inner);
    // Pages are read after the direct list, so a gift found in both ends up with the values from
    // its page.
    auto pages = inner->find("pages");
    if (pages == inner->end() || !pages->is_array())
        return;
    for (auto const& page : *pages)
        if (page.is_object())
            read_gift_array(table, page);
}

Gift fill_gift_details(std::int64_t gift_id, Gift gift)
{
    auto& table = gift_table();
    std::lock_guard guard(table.lock);
    // A gift complete in itself is learned under its own id, even if gift_id differs, and comes
    // back unchanged.
    if (gift.id > 0 && !gift.name.empty() && gift.diamond_count > 0) {
        store(table, gift.id, gift.name, gift.diamond_count);
        return gift;
    }
    if (gift_id <= 0)
        return gift;
    // Here the details lack a positive id, so the entry is filed under the message's id; the
    // returned gift keeps the id it came with.
    if (!gift.name.empty() && gift.diamond_count > 0) {
        store(table, gift_id, gift.name, gift.diamond_count);
        return gift;
    }
    auto found = table.entries.find(gift_id);
    if (found == table.entries.end())
        return gift;
    // Only the gaps are filled, and what the room sent is kept. For gift_id 5655 with the built-in
    // entry, a gift with no name, no value and id 0 becomes "Rose", 1 and 5655.
    if (gift.name.empty())
        gift.name = found->second.name;
    if (gift.diamond_count <= 0)
        gift.diamond_count = found->second.diamond_count;
    if (gift.id == 0)
        gift.id = gift_id;
    return gift;
}

std::optional<GiftInfo> find_gift(std::int64_t id)
{
    auto& table = gift_table();
    std::lock_guard guard(table.lock);
    auto found = table.entries.find(id);
    if (found == table.entries.end())
        return std::nullopt;
    return found->second;
}
