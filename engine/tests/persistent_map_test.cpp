/*
 * Tests a persistent ordered map from byte-string keys to ints, with std::map as the reference,
 * over short binary keys, long keys with shared prefixes and big-endian row keys. Copies of the
 * map act as snapshots: later writes to the original must leave every copy unchanged, unshared
 * nodes are updated in place, and readers on other threads walk published copies while the writer
 * goes on. A Builder loads keys in bulk into a finished map, and find_invariant_violation checks
 * the structure throughout.
 */
#include "base/persistent_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarnith {
namespace {

using Map = PersistentMap<int>;
using Model = std::map<std::string, int>;
using Entries = std::vector<std::pair<std::string, int>>;

// A row key as the database lays it out: 4-byte big-endian collection id, 8-byte big-endian id.
std::string row_key(std::uint32_t collection, std::uint64_t id) {
  // Each shift puts the most significant byte first and the cast keeps its low 8 bits, so
  // collection 1, id 2 gives 00 00 00 01 00 00 00 00 00 00 00 02, and byte order follows numeric
  // order.
  std::string key(12, '\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(collection >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) key[4 + i] = static_cast<char>(id >> (56 - 8 * i));
  return key;
}

Entries contents(const Map& map) {
  Entries out;
  for (auto [key, value] : map) out.emplace_back(key, value);
  return out;
}

Entries contents(const Model& model) { return Entries(model.begin(), model.end()); }

void expect_valid(const Map& map) {
  auto violation = map.find_invariant_violation();
  // The streamed message is evaluated only when the expectation fails, so the optional is
  // dereferenced only when it holds a violation.
  EXPECT_FALSE(violation) << *violation;
}

// Short keys over bytes that straddle the signed/unsigned divide, so a signed comparison anywhere
// would misorder them; a small alphabet makes repeats, replaces and erase hits common.
std::string random_binary_key(std::mt19937& rng) {
  static constexpr char kBytes[] = {'\x00', '\x01', '\x7f', '\x80', '\xfe', '\xff'};
  std::string key(1 + rng() % 6, '\0');
  for (char& c : key) c = kBytes[rng() % std::size(kBytes)];
  return key;
}

// Keys as long as the composite keys of indexes: one of a few long prefixes (shorter and longer
// than what a node keeps of the prefix its keys share), then up to 12 bytes of two kinds, so that
// many keys first differ more than 8 bytes past what their node's keys share.
std::string random_long_key(std::mt19937& rng) {
  static const std::string kPrefixes[] = {"", std::string(20, 'p'), std::string(20, 'p') + "q", std::string(40, 'r')};
  std::string key = kPrefixes[rng() % std::size(kPrefixes)];
  for (std::size_t n = 1 + rng() % 12; n > 0; --n) key.push_back(rng() % 2 ? '\xff' : '\0');
  return key;
}

TEST(PersistentMap, MatchesStdMapAndCopiesKeepTheirContents) {
  using KeyMaker = std::string (*)(std::mt19937&);
  // Seeds 1 to 3 draw short binary keys and seeds 4 and 5 draw long keys, each seed with a fresh
  // map and model.
  for (auto [make_key, seed] : {std::pair<KeyMaker, unsigned>{random_binary_key, 1u}, {random_binary_key, 2u}, {random_binary_key, 3u},
                                {random_long_key, 4u}, {random_long_key, 5u}}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Map map;
    Model model;
    std::vector<std::pair<Map, Model>> snapshots;
    for (int op = 0; op < 40000; ++op) {
      std::string key = make_key(rng);
      // Of the eight cases, three set, two erase, one finds, one takes a lower bound, and one
      // saves a snapshot one time in sixteen.
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          // Every other set goes through the position of a search just before it.
          bool present = model.contains(key);
          if (op % 2) {
            // set returns true only when the key was new, which matches the model's state before
            // the write.
            ASSERT_EQ(map.set(key, op), !present);
          } else {
            Map::Position at;
            ASSERT_EQ(map.find(key, at) != nullptr, present);
            // set_at places the key at the position from the find just above, with no write in
            // between.
            ASSERT_EQ(map.set_at(at, key, op), !present);
          }
          model[key] = op;
          break;
        }
        case 3:
        case 4:
          ASSERT_EQ(map.erase(key), model.erase(key) == 1);
          break;
        case 5: {
          const int* found = map.find(key);
          auto it = model.find(key);
          ASSERT_EQ(found != nullptr, it != model.end());
          if (found) {
            ASSERT_EQ(*found, it->second);
          }
          break;
        }
        case 6: {
          auto it = map.lower_bound(key);
          auto expected = model.lower_bound(key);
          ASSERT_EQ(it == map.end(), expected == model.end());
          if (expected != model.end()) {
            ASSERT_EQ(it.key(), expected->first);
            ASSERT_EQ(it.value(), expected->second);
          }
          break;
        }
        case 7:
          // The map copy is kept beside a copy of the model as they stand now, so both can be
          // compared after all later writes.
          if (rng() % 16 == 0) snapshots.emplace_back(map, model);
          break;
      }
      ASSERT_EQ(map.size(), model.size());
      // Full contents and structure are compared every 2000 operations, starting at op 0, because
      // that walk costs far more than the size check.
      if (op % 2000 == 0) {
        ASSERT_EQ(contents(map), contents(model));
        expect_valid(map);
      }
    }
    EXPECT_EQ(contents(map), contents(model));
    ASSERT_FALSE(snapshots.empty());
    // Each snapshot must still equal the model copied with it, even though its source map was
    // written many times afterwards.
    for (const auto& [snapshot, snapshot_model] : snapshots) {
      EXPECT_EQ(snapshot.size(), snapshot_model.size());
      EXPECT_EQ(contents(snapshot), contents(snapshot_model));
      expect_valid(snapshot);
    }
  }
}

TEST(PersistentMap, OrdersBinaryKeysAsUnsignedBytes) {
  // In unsigned byte order a key sorts before all of its extensions, and 0x7f sorts before 0x80. A
  // signed comparison would move 0x80 to 0xff ahead of 0x00. Keys that contain a zero byte are
  // built with explicit lengths.
  const std::vector<std::string> sorted = {
      std::string(), std::string("\0", 1), std::string("\0\0", 2), std::string("\0\xff", 2),
      "\x01",        "a",                   std::string("a\0", 2),   "a\x01",
      "a\xff",       "b",                   "\x7f",                  "\x80",
      "\xfe",        "\xff",                "\xff\xff",
  };
  std::vector<std::string> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  Map map;
  // Each value is its key's length, so the finds below show which key they hit.
  for (const std::string& key : shuffled) map.set(key, static_cast<int>(key.size()));

  std::vector<std::string> walked;
  for (auto [key, value] : map) walked.push_back(key);
  EXPECT_EQ(walked, sorted);
  for (const std::string& key : sorted) {
    ASSERT_TRUE(map.contains(key)) << "size " << key.size();
    EXPECT_EQ(*map.find(key), static_cast<int>(key.size()));
  }
  EXPECT_FALSE(map.contains(std::string("\0\0\0", 3)));
  EXPECT_FALSE(map.contains("a\x02"));
}

// Three collections of row keys, enough rows each to span many leaves.
class RowKeys : public ::testing::Test {
 protected:
  // Collection 0xffffffff gives keys whose first four bytes are all 0xff, the prefix that has no
  // successor.
  static constexpr std::uint32_t kCollections[] = {0, 1, 0xffffffff};
  static constexpr int kRows = 1000;

  void SetUp() override {
    for (std::uint32_t collection : kCollections) {
      for (int id = 0; id < kRows; ++id) {
        // Even ids only, so every odd id is a key that falls between two present ones.
        std::string key = row_key(collection, 2 * static_cast<std::uint64_t>(id));
        map.set(key, id);
        model[key] = id;
      }
    }
  }

  Map map;
  Model model;
};

TEST_F(RowKeys, RangeWalksStopAtTheirBounds) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  // Thirteen 0xff bytes sort after every 12-byte key, so the fifth case covers ids 1990 to 1998 of
  // collection 1 and all of collection 0xffffffff.
  for (const Case& c : std::vector<Case>{
           {"whole collection", row_key(1, 0), row_key(2, 0)},
           {"from a present key, to a present key", row_key(1, 10), row_key(1, 20)},
           {"between present keys", row_key(1, 11), row_key(1, 21)},
           {"from the very first key", std::string(), row_key(0, 100)},
           {"into the last collection", row_key(1, 1990), std::string(13, '\xff')},
           {"empty: from equals to", row_key(1, 10), row_key(1, 10)},
           {"empty: past the last key", std::string(13, '\xff'), std::string(14, '\xff')},
       }) {
    SCOPED_TRACE(c.name);
    Entries walked;
    map.for_each_in_range(c.from, c.to, [&](const std::string& k, int v) { walked.emplace_back(k, v); });
    // The reference runs from the first key at or after from up to the first key at or after to,
    // so from is included and to is not.
    Entries expected(model.lower_bound(c.from), model.lower_bound(c.to));
    EXPECT_EQ(walked, expected);
  }
}

TEST_F(RowKeys, PrefixWalksVisitExactlyTheirKeys) {
  struct Case {
    const char* name;
    std::string prefix;
    std::size_t count;
  };
  // The last case keeps 11 of the 12 key bytes, which fixes every id byte except the lowest. Id
  // 256 is 0x100, so the prefix covers ids 256 to 511, and the even ones among them are 128 keys.
  // A full key matches only itself, so odd id 7 matches nothing.
  for (const Case& c : std::vector<Case>{
           {"everything", std::string(), 3 * kRows},
           {"first collection", row_key(0, 0).substr(0, 4), kRows},
           {"middle collection", row_key(1, 0).substr(0, 4), kRows},
           {"all-0xff collection: no successor prefix", std::string(4, '\xff'), kRows},
           {"absent collection", row_key(2, 0).substr(0, 4), 0},
           {"one full key", row_key(1, 6), 1},
           {"a key that falls between two", row_key(1, 7), 0},
           {"ids 256..511 of collection 1", row_key(1, 256).substr(0, 11), 128},
       }) {
    SCOPED_TRACE(c.name);
    Entries walked;
    map.for_each_with_prefix(c.prefix, [&](const std::string& k, int v) { walked.emplace_back(k, v); });
    Entries expected;
    for (auto it = model.lower_bound(c.prefix); it != model.end() && it->first.starts_with(c.prefix); ++it) {
      expected.push_back(*it);
    }
    EXPECT_EQ(walked.size(), c.count);
    EXPECT_EQ(walked, expected);
  }
}

TEST_F(RowKeys, WalkStopsWhenTheVisitorSaysSo) {
  std::vector<int> seen;
  // This visitor returns a bool, and the walk stops at the first false. The third push makes
  // seen.size() < 3 false, so the values seen are 0, 1 and 2, the keys of ids 0, 2 and 4.
  map.for_each_with_prefix(row_key(1, 0).substr(0, 4), [&](const std::string&, int v) {
    seen.push_back(v);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST_F(RowKeys, LowerBoundCrossesLeavesAndEndsCleanly) {
  // Every present and every in-between key, including each leaf's last key and the key just past
  // it, whose lower bound is the first key of the next leaf.
  for (std::uint32_t collection : kCollections) {
    // Ids up to 2000 include every odd, absent id and 2000, which is past the last present id
    // 1998. Its lower bound is the next collection's first key, or end() for the last collection.
    for (std::uint64_t id = 0; id <= 2 * kRows; ++id) {
      std::string key = row_key(collection, id);
      auto it = map.lower_bound(key);
      auto expected = model.lower_bound(key);
      ASSERT_EQ(it == map.end(), expected == model.end()) << collection << " " << id;
      if (expected != model.end()) {
        ASSERT_EQ(it.key(), expected->first) << collection << " " << id;
      }
    }
  }
  EXPECT_TRUE(map.lower_bound(std::string(13, '\xff')) == map.end());
  EXPECT_EQ(map.lower_bound(std::string()).key(), model.begin()->first);
}

TEST(PersistentMap, EraseDownToEmpty) {
  struct Case {
    const char* name;
    int order;  // 0 ascending, 1 descending, 2 random
  };
  for (const Case& c : std::vector<Case>{{"ascending", 0}, {"descending", 1}, {"random", 2}}) {
    SCOPED_TRACE(c.name);
    constexpr int kCount = 5000;
    std::vector<std::string> keys;
    Map map;
    for (int id = 0; id < kCount; ++id) {
      keys.push_back(row_key(7, id));
      map.set(keys.back(), id);
    }
    if (c.order == 1) std::reverse(keys.begin(), keys.end());
    if (c.order == 2) std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(map.erase(keys[i]));
      // A second erase of the same key reports false because the key is already gone.
      ASSERT_FALSE(map.erase(keys[i]));
      if (i % 97 == 0) expect_valid(map);
    }
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.begin() == map.end());
    EXPECT_FALSE(map.contains(keys[0]));
    expect_valid(map);
    map.set("again", 1);
    EXPECT_EQ(contents(map), (Entries{{"again", 1}}));
  }
}

TEST(PersistentMapSharing, UpdatesInPlaceOnlyWhileUnshared) {
  Map map;
  for (int id = 0; id < 2000; ++id) map.set(row_key(1, 2 * id), id);
  const std::string probe = row_key(1, 1000);
  const std::string neighbour = row_key(1, 1001);  // lands in the same leaf as probe
  // The address of the probe's value shows below whether its leaf was copied or updated in place.
  const int* before = map.find(probe);

  map.set(neighbour, -1);
  EXPECT_EQ(map.find(probe), before) << "an unshared leaf is updated in place";

  {
    Map copy = map;
    map.erase(neighbour);
    // While the copy shares the leaf, erasing from the map moves the probe's value to a new
    // address. The copy keeps the old address and the neighbour's -1.
    EXPECT_NE(map.find(probe), before) << "a leaf shared with a copy is copied first";
    EXPECT_EQ(copy.find(probe), before);
    EXPECT_EQ(*copy.find(neighbour), -1);
  }
  const int* after_copy_gone = map.find(probe);
  map.set(neighbour, -2);
  EXPECT_EQ(map.find(probe), after_copy_gone) << "once the copy is gone the path is unshared again";

  auto it = map.lower_bound(probe);
  map.set(probe, -3);
  // The probe is id 1000, stored with value 500, and the iterator still reads 500 after the map
  // sets -3.
  EXPECT_EQ(it.value(), 500) << "an iterator walks the snapshot it was made from";
  EXPECT_EQ(*map.find(probe), -3);
  expect_valid(map);
}

TEST(PersistentMapBuilder, LoadsMatchStdMap) {
  struct Case {
    const char* name;
    int base_size;  // entries in the map the builder starts from (ids 0, 3, 6, ...)
    int order;      // 0 ascending, 1 descending, 2 random, 3 ascending with a replace and an erase
                    // every 10 keys
    bool move_base;
  };
  for (const Case& c : std::vector<Case>{
           {"ascending, empty base", 0, 0, false},
           {"descending, empty base", 0, 1, false},
           {"random, empty base", 0, 2, false},
           {"ascending mixed with replaces and erases", 0, 3, false},
           {"ascending past a copied base", 3000, 0, false},
           {"random into a copied base", 3000, 2, false},
           {"mixed into a moved-in base", 3000, 3, true},
       }) {
    SCOPED_TRACE(c.name);
    Map base;
    Model model;
    for (int i = 0; i < c.base_size; ++i) {
      base.set(row_key(5, 3 * i), -i);
      model[row_key(5, 3 * i)] = -i;
    }
    const Model base_model = model;

    std::vector<std::uint64_t> ids(20001);  // not a multiple of any node capacity: ends mid-leaf
    // Ascending orders start at 3 * base_size, past every base id. With a base of 3000 that is
    // 9000, above the largest base id 8997. Descending and random orders start at 0, so multiples
    // of 3 below 9000 already exist and their set returns false.
    std::iota(ids.begin(), ids.end(), c.order == 0 || c.order == 3 ? 3 * c.base_size : 0);
    if (c.order == 1) std::reverse(ids.begin(), ids.end());
    if (c.order == 2) std::shuffle(ids.begin(), ids.end(), std::mt19937(5));

    // Building from a copy must leave base unchanged, which is checked after finish. The moved
    // case hands base over and is not checked.
    Map::Builder builder(c.move_base ? std::move(base) : base);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::string key = row_key(5, ids[i]);
      ASSERT_EQ(builder.set(key, static_cast<int>(i)), !model.contains(key));
      model[key] = static_cast<int>(i);
      // In order 3, at i = 9, 19 and so on, ids[i - 4] is already present, so set replaces it and
      // returns false, and ids[i - 2] is erased. Both keys lie behind the last key added.
      if (c.order == 3 && i % 10 == 9) {
        std::string earlier = row_key(5, ids[i - 4]);
        EXPECT_FALSE(builder.set(earlier, -7));
        model[earlier] = -7;
        std::string erased = row_key(5, ids[i - 2]);
        EXPECT_TRUE(builder.erase(erased));
        model.erase(erased);
      }
      ASSERT_EQ(builder.size(), model.size());
    }
    EXPECT_EQ(*builder.find(row_key(5, ids[0])), model.at(row_key(5, ids[0])));
    Map built = builder.finish();
    // finish hands the entries over to the new map and leaves the builder with size 0.
    EXPECT_EQ(builder.size(), 0u);

    EXPECT_EQ(contents(built), contents(model));
    expect_valid(built);
    if (!c.move_base) {
      EXPECT_EQ(contents(base), contents(base_model)) << "the base map is left as it was";
      expect_valid(base);
    }
    // The finished map is an ordinary map: further updates keep it valid.
    for (int id = 0; id < 500; ++id) built.erase(row_key(5, ids[id]));
    // 2^30 is above every id used here, so this key lands after all the others.
    built.set(row_key(5, 1u << 30), 1);
    expect_valid(built);
  }
}

TEST(PersistentMapSharing, ReadersOnOtherThreadsSeeStableSnapshots) {
  // A writer keeps updating its map and publishes copies; readers take the latest copy and check
  // that its contents match the checksum published with it. Any write into a node that a published
  // copy can reach would break a checksum (or show up under ThreadSanitizer).
  struct Published {
    Map map;
    long long sum = 0;
  };
  std::mutex mutex;
  Published latest;
  std::atomic<bool> done = false;
  std::atomic<int> checked = 0;
  auto reader = [&] {
    while (!done) {
      Published snapshot;
      {
        std::lock_guard lock(mutex);
        // Only the copy is taken under the lock. The sum is then computed outside it while the
        // writer may be changing its own map.
        snapshot = latest;
      }
      long long sum = 0;
      for (auto [key, value] : snapshot.map) sum += value;
      ASSERT_EQ(sum, snapshot.sum);
      ++checked;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);

  std::mt19937 rng(3);
  Map map;
  long long sum = 0;
  // At least 300 rounds run, and more until the readers have checked 100 snapshots, so the readers
  // do some work however the threads are scheduled.
  for (int round = 0; round < 300 || checked < 100; ++round) {
    for (int i = 0; i < 50; ++i) {
      std::string key = row_key(2, rng() % 4000);
      int value = static_cast<int>(rng() % 1000);
      // The old value leaves the sum before either an erase or an overwrite, so the sum keeps
      // matching the total of the map's values.
      if (const int* old = map.find(key)) sum -= *old;
      if (rng() % 4 == 0) {
        map.erase(key);
      } else {
        map.set(key, value);
        sum += value;
      }
    }
    std::lock_guard lock(mutex);
    // Each round publishes a copy together with its sum, and the writer's next changes go only to
    // its own map.
    latest = Published{map, sum};
  }
  done = true;
  for (auto& t : readers) t.join();
  expect_valid(map);
}

}  // namespace
}  // namespace zarnith
