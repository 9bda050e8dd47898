/*
 * Tests a page cache that keeps the most recently used pages up to a capacity, and a paged store
 * that reads and writes a file through such a cache. The cache tests follow which pages remain
 * after gets, reinserts, removals and trims. The store tests check the raised limits, which pages
 * a read caches, and that writes and truncation drop stale cached pages.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include "storage/pager.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::TempDir;

Page page_of(std::uint8_t fill) { return std::make_shared<const Bytes>(4, fill); }

TEST(PageCache, EvictsLeastRecentlyUsed) {
  PageCache cache(2);
  cache.insert(0, page_of(0));
  cache.insert(1, page_of(1));
  // The get makes page 0 the most recently used, so inserting page 2 evicts page 1 instead.
  ASSERT_TRUE(cache.get(0));
  cache.insert(2, page_of(2));
  EXPECT_TRUE(cache.contains(0));
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
}

TEST(PageCache, ReinsertReplacesAndRefreshes) {
  PageCache cache(2);
  cache.insert(0, page_of(0));
  cache.insert(1, page_of(1));
  // Reinserting page 0 replaces its contents and makes it the most recent, so page 1 is the next
  // to be evicted.
  cache.insert(0, page_of(9));
  cache.insert(2, page_of(2));
  EXPECT_EQ((*cache.get(0))[0], 9);
  EXPECT_FALSE(cache.contains(1));
}

// Pages dropped by remove and retain_below leave the recency order of the others intact.
TEST(PageCache, DroppedPagesLeaveTheRecencyOrderOfTheRest) {
  PageCache cache(3);
  for (std::uint64_t p : {0, 1, 2, 3}) cache.insert(p, page_of(static_cast<std::uint8_t>(p)));  // evicts 0
  cache.remove(2);
  ASSERT_TRUE(cache.get(1));
  cache.insert(4, page_of(4));  // room: no eviction
  cache.insert(5, page_of(5));  // evicts 3, the least recently used
  EXPECT_FALSE(cache.contains(3));
  EXPECT_TRUE(cache.contains(1) && cache.contains(4) && cache.contains(5));

  // Page 5 starts at the bound of 5 * 4 bytes, with 4 bytes per test page, so it is the only
  // cached page dropped.
  cache.retain_below(5 * 4, 4);  // drops page 5
  cache.insert(6, page_of(6));   // room again
  cache.insert(7, page_of(7));   // evicts 1
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.size(), 3u);
}

class PagedStoreTest : public ::testing::Test {
 protected:
  PagedStore open(std::uint64_t page_size, std::uint64_t capacity) {
    auto file = FileHandle::open(dir_.file("f"), O_RDWR | O_CREAT);
    EXPECT_TRUE(file);
    return PagedStore::with_max_pages(std::move(*file), page_size, capacity);
  }
  TempDir dir_;
};

TEST_F(PagedStoreTest, SmallPageSizeAndZeroCapacityAreRaised) {
  auto store = open(100, 0);
  EXPECT_EQ(store.page_size(), 512u);
  Bytes data(2048, 7);
  ASSERT_TRUE(store.write_all_at(0, data));
  Bytes buf(1);
  ASSERT_TRUE(store.read_exact_at(0, buf));
  ASSERT_TRUE(store.read_exact_at(600, buf));
  // Offset 600 lies in page 1 of 512 bytes, and capacity was raised only to one page, so reading
  // it evicts page 0.
  EXPECT_FALSE(store.is_cached(0));  // capacity 1
  EXPECT_TRUE(store.is_cached(1));
}

TEST_F(PagedStoreTest, ReadSpanningPagesCachesBoth) {
  auto store = open(512, 8);
  std::mt19937_64 rng(1);
  Bytes data = testing::random_bytes(rng, 1500);
  ASSERT_TRUE(store.write_all_at(0, data));
  Bytes buf(100);
  ASSERT_TRUE(store.read_exact_at(480, buf));
  EXPECT_EQ(buf, Bytes(data.begin() + 480, data.begin() + 580));
  EXPECT_TRUE(store.is_cached(0));
  EXPECT_TRUE(store.is_cached(1));
  EXPECT_FALSE(store.is_cached(2));
}

TEST_F(PagedStoreTest, AppendAfterPartialPageSeesNewBytes) {
  auto store = open(512, 8);
  ASSERT_TRUE(store.write_all_at(0, Bytes(700, 1)));
  Bytes buf(10);
  ASSERT_TRUE(store.read_exact_at(690, buf));
  EXPECT_TRUE(store.is_cached(1));
  ASSERT_TRUE(store.write_all_at(700, Bytes(100, 2)));
  // Writing past the partial page drops its cached copy, so the read below must see the ten new
  // bytes from 700 on.
  EXPECT_FALSE(store.is_cached(1));
  Bytes tail(20);
  ASSERT_TRUE(store.read_exact_at(690, tail));
  EXPECT_EQ(tail, [] {
    Bytes b(10, 1);
    b.resize(20, 2);
    return b;
  }());
}

TEST_F(PagedStoreTest, TruncateDropsPagesFromTheCutOn) {
  auto store = open(512, 16);
  ASSERT_TRUE(store.write_all_at(0, Bytes(512 * 5, 3)));
  Bytes buf(1);
  for (std::uint64_t p = 0; p < 5; ++p) ASSERT_TRUE(store.read_exact_at(p * 512, buf));
  // The cut at byte 1636 falls inside page 3, so pages 3 and 4 leave the cache and pages 0 to 2
  // stay.
  ASSERT_TRUE(store.truncate(3 * 512 + 100));
  for (std::uint64_t p = 0; p < 5; ++p) EXPECT_EQ(store.is_cached(p), p < 3) << p;
}

TEST_F(PagedStoreTest, ReadsAtTheEnd) {
  auto store = open(512, 4);
  ASSERT_TRUE(store.write_all_at(0, Bytes(10, 1)));
  Bytes none;
  // An empty read exactly at the end succeeds, a one-byte read there fails, and an offset whose
  // end passes the 64-bit range reports overflow.
  EXPECT_TRUE(store.read_exact_at(10, none));
  Bytes one(1);
  EXPECT_EQ(testing::error_text(store.read_exact_at(10, one)), "i/o error: read past end of store");
  EXPECT_EQ(testing::error_text(store.read_exact_at(UINT64_MAX, one)), "i/o error: overflow");
}

}  // namespace
}  // namespace zarnith
