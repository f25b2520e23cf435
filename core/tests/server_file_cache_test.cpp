#include "server/small_file_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::shared_ptr<const CachedFile> file_of(std::size_t size, ino_t inode = 1)
{
    auto file = std::make_shared<CachedFile>();
    file->identity.inode = inode;
    file->identity.size = static_cast<off_t>(size);
    file->bytes = std::make_shared<const std::string>(size, 'x');
    return file;
}

} // namespace

TEST(SmallFileCache, KeepsWithinItsBytesAndDropsTheOneUnusedLongest)
{
    // Room for three entries of 1000 bytes with their names, not four.
    SmallFileCache cache(3 * (1000 + 256 + 2) + 100);
    for (auto name : { "/a", "/b", "/c" })
        cache.keep(name, file_of(1000));
    ASSERT_NE(cache.find("/a"), nullptr); // now the one used last
    cache.keep("/d", file_of(1000));
    EXPECT_EQ(cache.find("/b"), nullptr);
    for (auto name : { "/a", "/c", "/d" })
        EXPECT_NE(cache.find(name), nullptr) << name;
    EXPECT_LE(cache.bytes_held(), 3 * (1000 + 256 + 2) + 100);

    // Kept again under a name it holds: the new entry replaces the old one's bytes.
    auto held = cache.bytes_held();
    cache.keep("/a", file_of(1000, 2));
    EXPECT_EQ(cache.bytes_held(), held);
    EXPECT_EQ(cache.find("/a")->identity.inode, 2u);

    // Larger than the whole cache: not kept, and nothing else leaves for it.
    cache.keep("/huge", file_of(100000));
    EXPECT_EQ(cache.find("/huge"), nullptr);
    EXPECT_NE(cache.find("/c"), nullptr);
}

TEST(SmallFileCache, ForgetsOnlyTheEntryFoundStale)
{
    SmallFileCache cache(1 << 20);
    auto stale = file_of(10, 1);
    cache.keep("/a", stale);
    auto fresh = file_of(10, 2);
    cache.keep("/a", fresh);
    // Another request kept the new version meanwhile: the old one's stat must not drop it.
    cache.forget("/a", stale);
    EXPECT_EQ(cache.find("/a"), fresh);
    cache.forget("/a", fresh);
    EXPECT_EQ(cache.find("/a"), nullptr);
    EXPECT_EQ(cache.bytes_held(), 0u);
}

TEST(SmallFileCache, OnlyFilesThatStoodStillAreSettled)
{
    using namespace std::chrono;
    auto read_at = system_clock::time_point(seconds(1000));
    struct Case {
        timespec changed;
        bool settled;
    };
    const std::vector<Case> cases = {
        { { 990, 0 }, true },
        { { 997, 999'000'000 }, true },
        { { 998, 0 }, false }, // exactly the settle time before the read
        { { 999, 500'000'000 }, false },
        { { 1001, 0 }, false }, // stamped after the read: a clock that went back
    };
    for (auto const& item : cases)
        EXPECT_EQ(settled(item.changed, read_at, seconds(2)), item.settled) << item.changed.tv_sec << "." << item.changed.tv_nsec;
}
