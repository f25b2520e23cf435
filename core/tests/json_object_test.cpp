#include "base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Members = std::vector<std::pair<std::string, int>>;

// The object holds exactly `model`, in its order, and finds each of its keys, and no other.
void expect_same(const Json& object, const Members& model, const char* step)
{
    ASSERT_EQ(object.size(), model.size()) << step;
    auto at = object.begin();
    for (auto const& [key, value] : model) {
        ASSERT_EQ(at.key(), key) << step;
        ASSERT_EQ(at.value(), value) << step;
        ++at;
        auto found = object.find(key);
        ASSERT_NE(found, object.end()) << step << " " << key;
        ASSERT_EQ(found.key(), key) << step;
        ASSERT_EQ(*found, value) << step;
    }
    EXPECT_FALSE(object.contains("never there")) << step;
}

std::string text_of(const Members& model)
{
    std::string text = "{";
    for (auto const& [key, value] : model)
        text += fmt::format("{}\"{}\":{}", text.size() > 1 ? "," : "", key, value);
    return text + "}";
}

} // namespace

// Any run of adds, changes and removals, the first member's above all (the donors drop
// their oldest on every new viewer), leaves the object as a plain list of pairs would be.
TEST(JsonObject, KeepsOrderThroughAddsChangesAndRemovals)
{
    std::mt19937 random(62);
    for (std::size_t bound : { 3, 8, 9, 40, 1000 }) {
        Json object = Json::object();
        Members model;
        int next_key = 0;
        for (int step = 0; step < 6000; ++step) {
            auto roll = random() % 100;
            if (roll < 45 || model.empty()) {
                auto key = fmt::format("k{}", next_key++);
                if (model.size() >= bound) {
                    object.erase(object.begin());
                    model.erase(model.begin());
                }
                object[key] = step;
                model.emplace_back(key, step);
            } else if (roll < 70) {
                auto& member = model[random() % model.size()];
                member.second = -step;
                object[member.first] = -step; // a new value in the old place
            } else if (roll < 80) {
                auto place = random() % model.size();
                EXPECT_EQ(object.erase(model[place].first), 1u);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(place));
            } else if (roll < 85) {
                auto place = random() % model.size();
                auto at = std::next(object.begin(), static_cast<std::ptrdiff_t>(place));
                auto after = object.erase(at);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(place));
                if (place < model.size())
                    EXPECT_EQ(after.key(), model[place].first);
                else
                    EXPECT_EQ(after, object.end());
            } else if (roll < 90) {
                object.erase(object.begin());
                model.erase(model.begin());
            } else if (roll < 92) {
                // A copy and a moved object are each whole and alike.
                Json copy = object;
                EXPECT_EQ(copy, object);
                Json moved = std::move(copy);
                expect_same(moved, model, "moved copy");
            } else if (roll < 93) {
                object = *parse_json(json_dump(object));
            } else {
                EXPECT_EQ(object.count(fmt::format("k{}", next_key)), 0u);
            }
            if (step % 97 == 0)
                expect_same(object, model, "run");
        }
        expect_same(object, model, "end");
        EXPECT_EQ(json_dump(object), text_of(model)) << bound;
    }
}

TEST(JsonObject, RepeatedKeysKeepFirstPlaceAndLastValue)
{
    for (int members : { 4, 9, 300 }) {
        std::string text = "{";
        Members settled;
        for (int i = 0; i < members; ++i) {
            text += fmt::format("\"k{}\":{},", i, i);
            settled.emplace_back(fmt::format("k{}", i), i);
        }
        for (int i = 0; i < members; i += 3) {
            text += fmt::format("\"k{}\":{},", i, 1000 + i);
            settled[static_cast<std::size_t>(i)].second = 1000 + i;
        }
        text.back() = '}';
        auto read = parse_json(text);
        ASSERT_TRUE(read);
        expect_same(*read, settled, "read");
        EXPECT_EQ(json_dump(*read), text_of(settled));

        // Putting a value under an existing key, one by one or by a merge, keeps its place.
        Json merged = Json::object();
        merge_json_object(merged, *read);
        merge_json_object(merged, parse_json(R"({"k0":"again","new":true})").value());
        EXPECT_EQ(merged.begin().key(), "k0");
        EXPECT_EQ(merged["k0"], "again");
        EXPECT_EQ(std::prev(merged.end()).key(), "new");
        EXPECT_EQ(merged.size(), settled.size() + 1);
    }
}

// A large object reads, finds, writes and gives back its first members as a small one does.
TEST(JsonObject, LargeObjects)
{
    constexpr int members = 200'000;
    std::string text = "{";
    for (int i = 0; i < members; ++i)
        text += fmt::format("{}\"viewer_{}\":{{\"n\":{}}}", i ? "," : "", i, i);
    text += '}';
    auto read = parse_json(text);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), static_cast<std::size_t>(members));
    for (int i = 0; i < members; i += 997)
        ASSERT_EQ((*read)[fmt::format("viewer_{}", i)]["n"], i);
    EXPECT_EQ(json_dump(*read), text);

    // Dropping the oldest half one by one keeps the rest in order, found, and written the same.
    for (int i = 0; i < members / 2; ++i)
        read->erase(read->begin());
    EXPECT_EQ(read->begin().key(), fmt::format("viewer_{}", members / 2));
    EXPECT_FALSE(read->contains("viewer_0"));
    EXPECT_EQ((*read)[fmt::format("viewer_{}", members - 1)]["n"], members - 1);
    auto rest = text.substr(text.find(fmt::format("\"viewer_{}\"", members / 2)));
    EXPECT_EQ(json_dump(*read), "{" + rest);
    Json copy = *read;
    EXPECT_EQ(json_dump(copy), json_dump(*read));
    copy["late"] = 1;
    EXPECT_EQ(std::prev(copy.end()).key(), "late");
    EXPECT_EQ(copy.size(), static_cast<std::size_t>(members / 2 + 1));
}
