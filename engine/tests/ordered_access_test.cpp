// Seeded randomized comparisons of the ordered access paths with references written plainly here:
// range lookups and entry lists of the index state against a model kept in key order, and the
// bulk loader against entry-by-entry application.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "rows/index.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

std::string status_text(const Status& s) { return s ? "" : s.error().display(); }

constexpr IndexKind kUnique = IndexKind::Unique;
constexpr IndexKind kNonUnique = IndexKind::NonUnique;

Bytes key_of(const ScalarValue& v) { return canonical_key_bytes(v); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Values whose key bytes are awkward for an ordered index: the extremes of each integer type,
// negative numbers, NaN, both zeros and infinities, and texts sharing prefixes, of 8 bytes and of
// other lengths (an 8-byte text has the key length of every number).
std::vector<ScalarValue> awkward_values() {
  using I = std::numeric_limits<std::int64_t>;
  using U = std::numeric_limits<std::uint64_t>;
  using D = std::numeric_limits<double>;
  std::vector<ScalarValue> out;
  for (std::int64_t v : {I::min(), I::min() + 1, std::int64_t{-256}, std::int64_t{-1}, std::int64_t{0},
                         std::int64_t{1}, std::int64_t{255}, std::int64_t{256}, I::max() - 1, I::max()}) {
    out.emplace_back(v);
  }
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, U::max() / 2, U::max() / 2 + 1, U::max()}) out.emplace_back(v);
  for (double v : {-D::infinity(), -1.5, -0.0, 0.0, 2.5, D::infinity(), D::quiet_NaN(), -D::quiet_NaN(),
                   D::denorm_min(), -D::denorm_min()}) {
    out.emplace_back(v);
  }
  for (std::int64_t v : {I::min(), std::int64_t{-1}, std::int64_t{0}, I::max()}) out.emplace_back(Timestamp{v});
  for (const char* s : {"", "a", "ab", "abc", "abcdefg", "abcdefgh", "abcdefgi", "abcdefghi", "abd", "b",
                        "\x7f", "\xc3\xa9t\xc3\xa9", "zzzzzzzz"}) {
    out.push_back(ScalarValue::string(s));
  }
  out.push_back(ScalarValue::bytes(Bytes{0xff, 0, 0, 0, 0, 0, 0, 0x80}));  // 8 bytes, not UTF-8
  out.push_back(ScalarValue::bytes(Bytes{0xff}));
  out.emplace_back(true);
  out.emplace_back(false);
  out.emplace_back(Uuid{});
  return out;
}

// ---- Index state against a model ----

// The index state written down plainly, each index's entries kept in key order: unique entries by
// key bytes; non-unique ones by the LEB128 bytes of the key length, then key bytes, then primary
// key, all unsigned.
struct IndexModel {
  using IndexId = std::tuple<CollectionId, std::string>;

  static Bytes leb128(std::size_t n) {
    Bytes out;
    for (; n >= 0x80; n >>= 7) out.push_back(static_cast<std::uint8_t>((n & 0x7f) | 0x80));
    out.push_back(static_cast<std::uint8_t>(n));
    return out;
  }
  struct MemberOrder {
    bool operator()(const std::pair<Bytes, Bytes>& a, const std::pair<Bytes, Bytes>& b) const {
      return std::tuple(leb128(a.first.size()), a.first, a.second) < std::tuple(leb128(b.first.size()), b.first, b.second);
    }
  };

  std::map<IndexId, std::map<Bytes, Bytes>> unique;
  std::map<IndexId, std::set<std::pair<Bytes, Bytes>, MemberOrder>> non_unique;

  bool apply(const IndexEntry& e) {
    IndexId id{e.collection_id, e.index_name};
    if (e.kind == kNonUnique) {
      if (e.is_delete) {
        non_unique[id].erase({e.key, e.pk_key});
      } else {
        non_unique[id].insert({e.key, e.pk_key});
      }
      return true;
    }
    auto& index = unique[id];
    auto it = index.find(e.key);
    if (it != index.end() && it->second != e.pk_key) return false;
    if (e.is_delete && it != index.end()) index.erase(it);
    if (!e.is_delete) index[e.key] = e.pk_key;
    return true;
  }

  std::vector<IndexEntry> entries(IndexKind kind) const {
    std::vector<IndexEntry> out;
    auto add = [&](const IndexId& id, const Bytes& key, const Bytes& pk) {
      out.push_back({std::get<1>(id), key, pk, std::get<0>(id), kind, false});
    };
    // Indexes in the order of their composite prefixes: collection id, then name length, then name.
    auto index_order = [](const IndexId& a, const IndexId& b) {
      return std::tuple(std::get<0>(a), leb128(std::get<1>(a).size()), std::get<1>(a)) <
             std::tuple(std::get<0>(b), leb128(std::get<1>(b).size()), std::get<1>(b));
    };
    std::vector<IndexId> ids;
    if (kind == kUnique) {
      for (const auto& [id, _] : unique) ids.push_back(id);
    } else {
      for (const auto& [id, _] : non_unique) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end(), index_order);
    for (const IndexId& id : ids) {
      if (kind == kUnique) {
        for (const auto& [key, pk] : unique.at(id)) add(id, key, pk);
      } else {
        for (const auto& [key, pk] : non_unique.at(id)) add(id, key, pk);
      }
    }
    return out;
  }
};

struct Bounds {
  std::optional<ScalarValue> lower, upper;
  bool lower_inclusive = true, upper_inclusive = true;
};

TEST(OrderedIndexAccess, RangeLookupsAndEntryListsFollowKeyOrder) {
  std::mt19937_64 rng(20240611);
  const std::vector<ScalarValue> values = awkward_values();
  std::vector<Bytes> keys;
  for (const ScalarValue& v : values) keys.push_back(key_of(v));
  const std::vector<Bytes> pks = {key_of(std::int64_t{1}), key_of(std::int64_t{256}), key_of(std::int64_t{-1}),
                                  text("pk"), {}};
  const std::vector<std::string> names = {"a", "by_value"};
  auto pick = [&](const auto& from) -> const auto& { return from[rng() % from.size()]; };

  IndexState state;
  IndexModel model;
  for (int step = 0; step < 3000; ++step) {
    IndexEntry e{pick(names), pick(keys), pick(pks), static_cast<CollectionId>(1 + rng() % 2),
                 rng() % 2 ? kUnique : kNonUnique, rng() % 4 == 0};
    bool ok = model.apply(e);
    ASSERT_EQ(static_cast<bool>(state.apply(e)), ok) << step;

    if (step % 50 != 0) continue;
    for (int probe = 0; probe < 20; ++probe) {
      Bounds b;
      if (rng() % 5) b.lower = pick(values);
      if (rng() % 5) b.upper = rng() % 3 ? pick(values) : b.lower;
      b.lower_inclusive = rng() % 2;
      b.upper_inclusive = rng() % 2;
      const CollectionId c = static_cast<CollectionId>(1 + rng() % 2);
      const std::string& name = pick(names);
      std::vector<Bytes> want_unique, want_non_unique;
      for (const IndexEntry& m : model.entries(kUnique)) {
        if (m.collection_id == c && m.index_name == name &&
            index_key_in_range(m.key, b.lower, b.lower_inclusive, b.upper, b.upper_inclusive)) {
          want_unique.push_back(m.pk_key);
        }
      }
      for (const IndexEntry& m : model.entries(kNonUnique)) {
        if (m.collection_id == c && m.index_name == name &&
            index_key_in_range(m.key, b.lower, b.lower_inclusive, b.upper, b.upper_inclusive)) {
          want_non_unique.push_back(m.pk_key);
        }
      }
      SCOPED_TRACE(::testing::Message() << "step " << step << " lower " << (b.lower ? b.lower->debug() : "-") << " upper "
                                      << (b.upper ? b.upper->debug() : "-"));
      ASSERT_EQ(state.unique_range_lookup(c, name, b.lower, b.lower_inclusive, b.upper, b.upper_inclusive), want_unique);
      ASSERT_EQ(state.non_unique_range_lookup(c, name, b.lower, b.lower_inclusive, b.upper, b.upper_inclusive),
                want_non_unique);
    }
    std::vector<IndexEntry> want = model.entries(kUnique);
    std::vector<IndexEntry> non_unique = model.entries(kNonUnique);
    want.insert(want.end(), non_unique.begin(), non_unique.end());
    ASSERT_EQ(state.entries_for_checkpoint(), want) << step;
    for (CollectionId c : {1u, 2u}) {
      for (const std::string& name : names) {
        for (IndexKind kind : {kUnique, kNonUnique}) {
          std::vector<IndexEntry> of_index;
          for (const IndexEntry& m : model.entries(kind)) {
            if (m.collection_id == c && m.index_name == name) of_index.push_back(m);
          }
          ASSERT_EQ(state.entries_of_index(c, name, kind), of_index);
        }
      }
    }
  }
}

// The bulk loader holds back 8-byte keys that arrive in key order; whatever the order and mix of
// entries, it must build what applying them one by one builds, with the same errors.
TEST(OrderedIndexAccess, BuilderMatchesEntryByEntryApplication) {
  std::mt19937_64 rng(77);
  const std::vector<ScalarValue> values = awkward_values();
  auto random_entries = [&](std::size_t n) {
    std::vector<IndexEntry> out;
    for (std::size_t i = 0; i < n; ++i) {
      const ScalarValue& v = values[rng() % values.size()];
      out.push_back({rng() % 3 ? "by_v" : "w", key_of(v), key_of(static_cast<std::int64_t>(rng() % 40)),
                     static_cast<CollectionId>(1 + rng() % 2), rng() % 2 ? kUnique : kNonUnique, rng() % 5 == 0});
    }
    return out;
  };

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // A checkpoint's list (key order), then more entries, loaded onto a state that has some.
    IndexState base;
    for (const IndexEntry& e : random_entries(30)) (void)base.apply(e);
    IndexState listed;
    for (const IndexEntry& e : random_entries(200)) (void)listed.apply(e);
    std::vector<IndexEntry> feed = listed.entries_for_checkpoint();
    if (round % 2) std::shuffle(feed.begin(), feed.end(), rng);
    for (IndexEntry& e : random_entries(50)) feed.push_back(std::move(e));

    IndexState one_by_one = round % 4 < 2 ? IndexState() : base;
    IndexState::Builder builder(one_by_one);
    for (std::size_t i = 0; i < feed.size(); ++i) {
      std::string expected = status_text(one_by_one.apply(feed[i]));
      ASSERT_EQ(status_text(builder.apply(feed[i])), expected) << i;
    }
    IndexState built = builder.finish();
    EXPECT_EQ(built, one_by_one);
    EXPECT_EQ(built.entries_for_checkpoint(), one_by_one.entries_for_checkpoint());
  }
}

}  // namespace
}  // namespace zarnith
