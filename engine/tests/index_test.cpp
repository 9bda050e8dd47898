/*
 * Tests the index layer: the binary index payload (encode, decode, splitting into size-limited
 * payloads, mutated inputs) and IndexState's apply rules for unique and non-unique indexes. It
 * also covers equality, copy and Builder behaviour, the key range test and the range lookups.
 * Entries are made with the add and remove helpers and addressed by collection id, index name and
 * key bytes. A closing randomized test drives an IndexState and a Builder in lockstep with a plain
 * map-based Model, compares every lookup and range against it, and then rebuilds the state from
 * its checkpoint entries.
 */
#include "rows/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <variant>

#include "base/utf8.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;
using testing::random_bytes;

// Int64 keys in the form the index stores them: the canonical key bytes of the scalar. The
// non-unique test relies on i64(1) starting 01 00 and i64(256) starting 00 01.
Bytes i64(std::int64_t v) { return canonical_key_bytes(ScalarValue(v)); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
ScalarValue string_value(std::string s) { return ScalarValue::string(std::move(s)); }

// Collection defaults to 1, which every lookup below uses unless it names another id.
IndexEntry entry(IndexKind kind, bool is_delete, std::string name, Bytes key, Bytes pk, CollectionId collection = 1) {
  return IndexEntry{.index_name = std::move(name),
                    .key = std::move(key),
                    .pk_key = std::move(pk),
                    .collection_id = collection,
                    .kind = kind,
                    .is_delete = is_delete};
}
IndexEntry add(IndexKind kind, std::string name, Bytes key, Bytes pk, CollectionId collection = 1) {
  return entry(kind, false, std::move(name), std::move(key), std::move(pk), collection);
}
IndexEntry remove(IndexKind kind, std::string name, Bytes key, Bytes pk, CollectionId collection = 1) {
  return entry(kind, true, std::move(name), std::move(key), std::move(pk), collection);
}

constexpr IndexKind kUnique = IndexKind::Unique;
constexpr IndexKind kNonUnique = IndexKind::NonUnique;

const std::string kViolation = "schema error: unique index violation";
const std::string kDeleteMismatch = "format error: invalid catalog payload: unique index delete pk_key mismatch";

// Empty text on success, else the error's display text. This lets a status be compared both with
// the expected texts and with Model::apply's result strings.
std::string status_text(const Status& s) { return s ? "" : s.error().display(); }

// Sorting lets range lookups compare regardless of the order in which the lookup returns primary
// keys.
std::vector<Bytes> sorted(std::vector<Bytes> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Index payload ----

// A unique addition in collection 7 and a non-unique removal in collection 0x01020304 with an
// empty primary key.
const std::vector<IndexEntry> kTwoEntries = {
    add(kUnique, "email", text("a@b"), i64(1), 7),
    remove(kNonUnique, "by_age", i64(30), {}, 0x01020304),
};
// Expected encoding of kTwoEntries. The spaces only group the hex digits: the payload header
// first, then one group per entry.
const Bytes kTwoEntriesPayload = hex(
    "0200 02000000"
    "07000000 01 01 05000000 656d61696c 03000000 614062 08000000 0100000000000000"
    "04030201 02 02 06000000 62795f616765 08000000 1e00000000000000 00000000");

TEST(IndexPayload, EncodesAndDecodesByteExactly) {
  EXPECT_EQ(encode_index_payload(kTwoEntries), kTwoEntriesPayload);
  auto decoded = decode_index_payload(kTwoEntriesPayload);
  ASSERT_TRUE(decoded) << error_text(decoded);
  EXPECT_EQ(*decoded, kTwoEntries);

  // An empty list encodes to the six-byte header alone and decodes back to an empty list.
  EXPECT_EQ(encode_index_payload({}), hex("0200 00000000"));
  auto empty = decode_index_payload(hex("0200 00000000"));
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_TRUE(empty->empty());
}

// Every version-1 entry decodes with is_delete false.
TEST(IndexPayload, ReadsVersionOneEntriesAsAdditions) {
  // No operation byte: the 01 after each kind byte is the first byte of the name length.
  auto decoded = decode_index_payload(hex(
      "0100 02000000"
      "07000000 02 01000000 78 00000000 01000000 09"
      "08000000 01 02000000 7879 01000000 41 00000000"));
  ASSERT_TRUE(decoded) << error_text(decoded);
  EXPECT_EQ(*decoded, (std::vector<IndexEntry>{add(kNonUnique, "x", {}, hex("09"), 7),
                                              add(kUnique, "xy", text("A"), {}, 8)}));
}

// Cutting anywhere, down to zero bytes, must report unexpected eof, never a different error or a
// partial list.
TEST(IndexPayload, EveryStrictPrefixIsUnexpectedEof) {
  for (std::size_t n = 0; n < kTwoEntriesPayload.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(error_text(decode_index_payload(ByteView(kTwoEntriesPayload).first(n))),
              "format error: invalid catalog payload: unexpected eof");
  }
}

// Each row is one defective payload and its exact error. The rows also fix the order of checks:
// the version is checked before the count is read, an over-limit count is refused before any entry
// is read, and an over-limit length is refused before its bytes are looked for.
TEST(IndexPayload, RefusesEachDefect) {
  const std::string invalid = "format error: invalid catalog payload: ";
  struct Case {
    const char* name;
    std::string payload;  // hex
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"one byte", "02", invalid + "unexpected eof"},
           {"version 0", "0000 00000000", "format error: unsupported format version 0.0"},
           {"version 3", "0300 00000000", "format error: unsupported format version 0.3"},
           {"version checked before the count", "0300", "format error: unsupported format version 0.3"},
           {"count one above the limit", "0200 01001000", invalid + "decode entry count 1048577 exceeds maximum 1048576"},
           {"count at the limit, no entries", "0200 00001000", invalid + "unexpected eof"},
           {"more entries counted than present", "0200 02000000 07000000 01 01 01000000 78 00000000 00000000",
            invalid + "unexpected eof"},
           {"kind 0", "0200 01000000 07000000 00", invalid + "unknown index kind tag 0"},
           {"kind 3", "0200 01000000 07000000 03 01", invalid + "unknown index kind tag 3"},
           {"kind 255 in version 1", "0100 01000000 07000000 ff", invalid + "unknown index kind tag 255"},
           {"operation 0", "0200 01000000 07000000 01 00", invalid + "unknown index op tag 0"},
           {"operation 3", "0200 01000000 07000000 02 03", invalid + "unknown index op tag 3"},
           {"empty name", "0200 01000000 07000000 01 01 00000000 00000000 00000000", invalid + "empty index name"},
           {"name length one above the limit", "0200 01000000 07000000 01 01 01000001 78",
            invalid + "field length 16777217 exceeds maximum 16777216"},
           {"name length at the limit, bytes missing", "0200 01000000 07000000 01 01 00000001 78",
            invalid + "unexpected eof"},
           {"name not UTF-8", "0200 01000000 07000000 01 01 01000000 ff 00000000 00000000",
            invalid + "invalid utf-8 in index name"},
           {"name an encoded surrogate", "0200 01000000 07000000 01 01 03000000 eda080 00000000 00000000",
            invalid + "invalid utf-8 in index name"},
           {"key length far above the limit", "0200 01000000 07000000 01 01 01000000 78 ffffffff",
            invalid + "field length 4294967295 exceeds maximum 16777216"},
           {"key short", "0200 01000000 07000000 01 01 01000000 78 02000000 61", invalid + "unexpected eof"},
           {"primary key length one above the limit", "0200 01000000 07000000 01 01 01000000 78 00000000 01000001",
            invalid + "field length 16777217 exceeds maximum 16777216"},
           {"primary key short", "0200 01000000 07000000 01 01 01000000 78 00000000 09000000 0100000000000000",
            invalid + "unexpected eof"},
           {"trailing byte", "0200 01000000 07000000 01 01 01000000 78 00000000 00000000 00",
            invalid + "trailing bytes in index payload"},
           {"trailing bytes after no entries", "0200 00000000 0000", invalid + "trailing bytes in index payload"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decode_index_payload(hex(c.payload))), c.error);
  }
  // Besides its text, the version error is a FormatError whose kind, major and minor fields can be
  // inspected directly.
  auto version = decode_index_payload(hex("0300 00000000"));
  ASSERT_FALSE(version);
  const FormatError* format = version.error().as<FormatError>();
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->kind, FormatError::Kind::UnsupportedVersion);
  EXPECT_EQ(format->major, 0);
  EXPECT_EQ(format->minor, 3);
}

// Decode limits are inclusive: a 16 MiB key and exactly 1048576 entries both decode.
TEST(IndexPayload, LimitsPassAtTheirValue) {
  // A key of exactly 16 MiB.
  std::vector<IndexEntry> big = {add(kUnique, "k", Bytes(16777216, 0xab), i64(1))};
  auto decoded = decode_index_payload(encode_index_payload(big));
  ASSERT_TRUE(decoded) << error_text(decoded);
  EXPECT_EQ(*decoded, big);

  // 1,048,576 smallest entries.
  const Bytes one = hex("07000000 02 01 01000000 78 00000000 00000000");
  Bytes payload = hex("0200 00001000");
  // The count in the hand-built header matches the 1048576 copies appended here; any fewer would
  // end in unexpected eof.
  for (std::size_t i = 0; i < 1048576; ++i) payload.insert(payload.end(), one.begin(), one.end());
  auto many = decode_index_payload(payload);
  ASSERT_TRUE(many) << error_text(many);
  ASSERT_EQ(many->size(), 1048576u);
  EXPECT_EQ(many->back(), add(kNonUnique, "x", {}, {}, 7));
}

TEST(IndexPayload, SplitsAListAtTheLimitsItIsGiven) {
  // An entry with a one-byte name and an 8-byte primary key takes 27 bytes plus its key; a payload
  // takes 6 bytes before its entries.
  struct Case {
    const char* name;
    std::vector<std::size_t> key_lengths;
    IndexPayloadLimits limits;
    std::vector<std::size_t> entries_per_payload;
  };
  // Using the 27-byte entries: three fit in 6 + 81 bytes. A count limit of 3 splits seven entries
  // 3, 3, 1. Two empty-key entries fill 60 bytes exactly. A one-byte key makes 61 and forces 1, 1.
  // A 100-byte key makes 133 bytes, above 60, so that entry goes alone. The default limits hold
  // three 16 MiB keys per payload but not four.
  for (const Case& c : std::vector<Case>{
           {"empty list", {}, {}, {}},
           {"within both limits", {0, 0, 0}, {3, 6 + 3 * 27}, {3}},
           {"entry count limit", {0, 0, 0, 0, 0, 0, 0}, {3, 1000}, {3, 3, 1}},
           {"byte limit reached exactly", {0, 0}, {10, 6 + 2 * 27}, {2}},
           {"one byte over the byte limit", {0, 1}, {10, 6 + 2 * 27}, {1, 1}},
           {"an entry above the byte limit goes alone", {100, 0}, {10, 60}, {1, 1}},
           {"the real limits", {16777216, 16777216, 16777216, 16777216}, {}, {3, 1}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<IndexEntry> entries;
    for (std::size_t n : c.key_lengths) entries.push_back(add(kNonUnique, "x", Bytes(n, 1), i64(1)));
    std::vector<IndexEntry> decoded_all;
    std::vector<std::size_t> counts;
    for (const Bytes& payload : encode_index_payloads_within_limits(entries, c.limits)) {
      auto decoded = decode_index_payload(payload);
      ASSERT_TRUE(decoded) << error_text(decoded);
      // Only payloads of two or more entries must stay within the byte limit. A single oversized
      // entry is still emitted on its own.
      if (decoded->size() > 1) EXPECT_LE(payload.size(), c.limits.bytes);
      counts.push_back(decoded->size());
      decoded_all.insert(decoded_all.end(), decoded->begin(), decoded->end());
    }
    EXPECT_EQ(counts, c.entries_per_payload);
    // Splitting keeps every entry exactly once and in the original order.
    EXPECT_EQ(decoded_all, entries);
  }
}

// Makes one random edit: truncate to a random length (possibly zero), flip one bit, overwrite four
// random positions, or insert one random byte. Empty input comes back unchanged.
Bytes mutate(std::mt19937_64& rng, Bytes data) {
  if (data.empty()) return data;
  switch (rng() % 4) {
    case 0: data.resize(rng() % (data.size() + 1)); break;
    case 1: data[rng() % data.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
    case 2:
      for (int i = 0; i < 4; ++i) data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
      break;
    default:
      data.insert(data.begin() + static_cast<long>(rng() % (data.size() + 1)), static_cast<std::uint8_t>(rng()));
      break;
  }
  return data;
}

// The fixed seed makes failures reproducible. Each round mutates the valid payload once, and about
// a quarter of rounds mutate it a second time.
TEST(IndexPayload, MutatedPayloadsDecodeCleanlyOrFail) {
  std::mt19937_64 rng(4404);
  std::vector<IndexEntry> entries = kTwoEntries;
  entries.push_back(add(kNonUnique, "n", random_bytes(rng, 40), random_bytes(rng, 16), 3));
  const Bytes valid = encode_index_payload(entries);
  int decoded_count = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bad = mutate(rng, valid);
    if (rng() % 4 == 0) bad = mutate(rng, bad);
    auto decoded = decode_index_payload(bad);
    if (!decoded) continue;
    ++decoded_count;
    // What decodes re-encodes to itself (version 2) or to an equivalent version 2 payload.
    Bytes again = encode_index_payload(*decoded);
    // A payload that decoded holds at least the six-byte header, so reading its version stays in
    // bounds. A version-2 input must re-encode byte for byte, so decode accepts only the encoder's
    // exact form. The encoder writes version 2, so for version-1 inputs only the decoded entries
    // are compared.
    if (load_le<std::uint16_t>(bad.data()) == 2) {
      EXPECT_EQ(again, bad);
    } else {
      EXPECT_EQ(decode_index_payload(again), *decoded);
    }
  }
  // At least one mutated payload must decode, so the re-encode checks really ran.
  EXPECT_GT(decoded_count, 0);
}

// ---- Index state: apply and equality lookups ----

TEST(IndexStateUnique, AppliesEachCaseOfTheRules) {
  struct Step {
    const char* name;
    IndexEntry entry;
    std::string error;
    std::optional<Bytes> holder_after;  // of key "k"
  };
  IndexState state;
  // Adding the same pair again is accepted. A different primary key for a held key is a violation,
  // and removing with a wrong primary key is a delete mismatch. Removing an absent key, or
  // removing twice, succeeds quietly. Once the pair is gone, another primary key may take the
  // value.
  for (auto& step : std::vector<Step>{
           {"add", add(kUnique, "u", text("k"), i64(1)), "", i64(1)},
           {"add the same pair again", add(kUnique, "u", text("k"), i64(1)), "", i64(1)},
           {"add for another primary key", add(kUnique, "u", text("k"), i64(2)), kViolation, i64(1)},
           {"remove for another primary key", remove(kUnique, "u", text("k"), i64(2)), kDeleteMismatch, i64(1)},
           {"remove an absent key", remove(kUnique, "u", text("other"), i64(1)), "", i64(1)},
           {"remove the pair", remove(kUnique, "u", text("k"), i64(1)), "", std::nullopt},
           {"remove it again", remove(kUnique, "u", text("k"), i64(1)), "", std::nullopt},
           {"another primary key may take the value now", add(kUnique, "u", text("k"), i64(2)), "", i64(2)},
       }) {
    SCOPED_TRACE(step.name);
    IndexState before = state;
    Status status = state.apply(step.entry);
    EXPECT_EQ(status_text(status), step.error);
    // A failed apply must leave the state exactly as it was.
    if (!status) {
      EXPECT_EQ(state, before);
    }
    EXPECT_EQ(state.unique_lookup(1, "u", text("k")), step.holder_after);
  }
  // What remains is one unique addition of "k" for primary key 2.
  EXPECT_EQ(state.entries_for_checkpoint(), (std::vector<IndexEntry>{add(kUnique, "u", text("k"), i64(2))}));
}

TEST(IndexStateNonUnique, KeepsMembersInByteOrderAndDropsEmptyValues) {
  IndexState state;
  // Int64 1 is 01 00 .. and 256 is 00 01 ..: 256 comes first.
  for (std::int64_t pk : {1, 256, 1}) ASSERT_TRUE(state.apply(add(kNonUnique, "n", text("v"), i64(pk))));
  EXPECT_EQ(state.non_unique_lookup(1, "n", text("v")), (std::vector<Bytes>{i64(256), i64(1)}));

  ASSERT_TRUE(state.apply(remove(kNonUnique, "n", text("v"), i64(7))));  // absent member
  ASSERT_TRUE(state.apply(remove(kNonUnique, "n", text("w"), i64(1))));  // absent value
  ASSERT_TRUE(state.apply(remove(kNonUnique, "n", text("v"), i64(256))));
  EXPECT_EQ(state.non_unique_lookup(1, "n", text("v")), (std::vector<Bytes>{i64(1)}));
  ASSERT_TRUE(state.apply(remove(kNonUnique, "n", text("v"), i64(1))));
  EXPECT_TRUE(state.non_unique_lookup(1, "n", text("v")).empty());
  // Removing the last member drops the value entirely, so the state equals a fresh one.
  EXPECT_TRUE(state.entries_for_checkpoint().empty());
  EXPECT_EQ(state, IndexState());
}

TEST(IndexState, UnknownIndexesFindNothing) {
  IndexState state;
  ASSERT_TRUE(state.apply(add(kUnique, "u", text("k"), i64(1))));
  ASSERT_TRUE(state.apply(add(kNonUnique, "n", text("k"), i64(1))));
  EXPECT_EQ(state.unique_lookup(2, "u", text("k")), std::nullopt);
  // A lookup matches collection, name and index kind together.
  EXPECT_EQ(state.unique_lookup(1, "n", text("k")), std::nullopt);  // the kinds are separate maps
  EXPECT_TRUE(state.non_unique_lookup(1, "u", text("k")).empty());
  EXPECT_TRUE(state.non_unique_lookup(1, "missing", text("k")).empty());
  // Range lookups on an unknown name or collection return empty instead of failing.
  EXPECT_TRUE(state.unique_range_lookup(1, "missing", std::nullopt, true, std::nullopt, true).empty());
  EXPECT_TRUE(state.non_unique_range_lookup(3, "n", std::nullopt, true, std::nullopt, true).empty());
}

// Tuples whose parts, simply concatenated, would run together.
TEST(IndexState, KeepsAdjacentTuplesApart) {
  const std::string long_name(200, 'n');  // lengths of 128 and more take two varint bytes
  const Bytes long_key(300, 0xff);
  IndexState state;
  // Name "a" with key "bc" against name "ab" with key "c", names "a" and "a\0", and collection 256
  // against 1 would all collide if the parts were joined without lengths.
  for (const IndexEntry& e : std::vector<IndexEntry>{
           add(kUnique, "a", text("bc"), text("pk1")),
           add(kUnique, "ab", text("c"), text("pk2")),
           add(kUnique, std::string("a\0", 2), text("bc"), text("pk3")),
           add(kUnique, "a", text("bc"), text("pk4"), 256),
           add(kUnique, long_name, long_key, text("pk5")),
           add(kUnique, "a", {}, text("pk6")),
           add(kNonUnique, "a", text("x"), text("yz")),
           add(kNonUnique, "a", text("xy"), text("z")),
           add(kNonUnique, "ab", {}, text("x")),
           add(kNonUnique, long_name, long_key, long_key),
       }) {
    ASSERT_TRUE(state.apply(e)) << e.index_name;
  }
  EXPECT_EQ(state.unique_lookup(1, "a", text("bc")), text("pk1"));
  EXPECT_EQ(state.unique_lookup(1, "ab", text("c")), text("pk2"));
  EXPECT_EQ(state.unique_lookup(1, std::string("a\0", 2), text("bc")), text("pk3"));
  EXPECT_EQ(state.unique_lookup(256, "a", text("bc")), text("pk4"));
  EXPECT_EQ(state.unique_lookup(1, long_name, long_key), text("pk5"));
  EXPECT_EQ(state.unique_lookup(1, "a", {}), text("pk6"));
  // A prefix of a stored key does not match.
  EXPECT_EQ(state.unique_lookup(1, "a", text("b")), std::nullopt);
  // An unbounded range over name "a" in collection 1 gives pk1 and pk6 only. The collection-256,
  // "ab" and "a\0" entries stay out.
  EXPECT_EQ(sorted(state.unique_range_lookup(1, "a", std::nullopt, true, std::nullopt, true)),
            (std::vector<Bytes>{text("pk1"), text("pk6")}));

  EXPECT_EQ(state.non_unique_lookup(1, "a", text("x")), (std::vector<Bytes>{text("yz")}));
  EXPECT_EQ(state.non_unique_lookup(1, "a", text("xy")), (std::vector<Bytes>{text("z")}));
  EXPECT_EQ(state.non_unique_lookup(1, "ab", {}), (std::vector<Bytes>{text("x")}));
  EXPECT_EQ(state.non_unique_lookup(1, long_name, long_key), (std::vector<Bytes>{long_key}));
  EXPECT_EQ(sorted(state.non_unique_range_lookup(1, "a", std::nullopt, true, std::nullopt, true)),
            (std::vector<Bytes>{text("yz"), text("z")}));

  // Applying the checkpoint entries to an empty state yields an equal state, so the checkpoint
  // loses no tuple.
  IndexState rebuilt;
  for (IndexEntry& e : state.entries_for_checkpoint()) ASSERT_TRUE(rebuilt.apply(std::move(e)));
  EXPECT_EQ(rebuilt, state);
}

// Equality ignores the order entries were applied in. It does see a changed primary key, and it
// tells the same tuple under one kind from the same tuple under the other.
TEST(IndexState, EqualityComparesContents) {
  IndexState forward, backward;
  std::vector<IndexEntry> entries = {add(kUnique, "u", text("a"), i64(1)), add(kUnique, "u", text("b"), i64(2)),
                                     add(kNonUnique, "n", text("a"), i64(1)), add(kNonUnique, "n", text("a"), i64(2))};
  for (const auto& e : entries) ASSERT_TRUE(forward.apply(e));
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) ASSERT_TRUE(backward.apply(*it));
  EXPECT_EQ(forward, backward);

  IndexState other_pk = forward;
  ASSERT_TRUE(other_pk.apply(remove(kUnique, "u", text("b"), i64(2))));
  ASSERT_TRUE(other_pk.apply(add(kUnique, "u", text("b"), i64(3))));
  EXPECT_FALSE(other_pk == forward);

  IndexState unique_only, non_unique_only;
  ASSERT_TRUE(unique_only.apply(add(kUnique, "i", text("a"), i64(1))));
  ASSERT_TRUE(non_unique_only.apply(add(kNonUnique, "i", text("a"), i64(1))));
  EXPECT_FALSE(unique_only == non_unique_only);
}

TEST(IndexState, CopiesKeepTheirContents) {
  IndexState original;
  for (std::int64_t i = 0; i < 500; ++i) {
    ASSERT_TRUE(original.apply(add(kUnique, "u", i64(i), i64(i))));
    ASSERT_TRUE(original.apply(add(kNonUnique, "n", i64(i % 7), i64(i))));
  }
  const IndexState copy = original;
  const std::vector<IndexEntry> copy_entries = copy.entries_for_checkpoint();
  for (std::int64_t i = 0; i < 500; i += 2) {
    ASSERT_TRUE(original.apply(remove(kUnique, "u", i64(i), i64(i))));
    ASSERT_TRUE(original.apply(remove(kNonUnique, "n", i64(i % 7), i64(i))));
    ASSERT_TRUE(original.apply(add(kUnique, "u", i64(i + 1000), i64(i))));
  }
  EXPECT_EQ(copy.entries_for_checkpoint(), copy_entries);
  EXPECT_EQ(copy.unique_lookup(1, "u", i64(0)), i64(0));
  EXPECT_EQ(original.unique_lookup(1, "u", i64(0)), std::nullopt);
  // Value 0 of i % 7 holds i = 0, 7, …, 497, which is 72 members. Removing even i drops the
  // multiples of 14 from 0 to 490, 36 of them, so the original keeps 36 while the copy keeps 72.
  EXPECT_EQ(copy.non_unique_lookup(1, "n", i64(0)).size(), 72u);
  EXPECT_EQ(original.non_unique_lookup(1, "n", i64(0)).size(), 36u);

  // A builder started from a shared state leaves the other holders alone.
  IndexState::Builder builder(original);
  ASSERT_TRUE(builder.apply(remove(kUnique, "u", i64(1), i64(1))));
  // The built state lacks unique key 1, while original, which the builder started from, still
  // holds it.
  IndexState built = builder.finish();
  EXPECT_EQ(built.unique_lookup(1, "u", i64(1)), std::nullopt);
  EXPECT_EQ(original.unique_lookup(1, "u", i64(1)), i64(1));
}

TEST(IndexState, CheckpointEntriesListUniqueFirstAndRebuildTheState) {
  EXPECT_TRUE(IndexState().entries_for_checkpoint().empty());
  IndexState state;
  ASSERT_TRUE(state.apply(add(kNonUnique, "a", text("v"), i64(256), 1)));
  ASSERT_TRUE(state.apply(add(kNonUnique, "a", text("v"), i64(1), 1)));
  ASSERT_TRUE(state.apply(add(kUnique, "z", text("v"), i64(1), 9)));
  // Unique entries come first although they were applied last. A value's non-unique members come
  // in byte order, 256 before 1.
  EXPECT_EQ(state.entries_for_checkpoint(),
            (std::vector<IndexEntry>{add(kUnique, "z", text("v"), i64(1), 9), add(kNonUnique, "a", text("v"), i64(256), 1),
                                     add(kNonUnique, "a", text("v"), i64(1), 1)}));
  // A default-constructed Builder fed the checkpoint list finishes to a state equal to the source.
  IndexState::Builder builder;
  for (IndexEntry& e : state.entries_for_checkpoint()) ASSERT_TRUE(builder.apply(std::move(e)));
  EXPECT_EQ(builder.finish(), state);
}

// ---- Range test and range lookups ----

TEST(IndexKeyInRange, ReadsTheKeyAsTheBoundsVariant) {
  using Bound = std::optional<ScalarValue>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Bytes u64_max = canonical_key_bytes(ScalarValue(std::numeric_limits<std::uint64_t>::max()));
  struct Case {
    const char* name;
    Bytes key;
    Bound lower;
    bool lower_inclusive;
    Bound upper;
    bool upper_inclusive;
    bool in_range;
  };
  // The key is read as the variant of the lower bound, or of the upper bound when there is no
  // lower. A key whose length or encoding does not fit that variant is out of range, as are
  // mixed-variant bounds and a NaN on either side. With no bounds, any key is in range, even
  // unreadable bytes.
  for (const auto& c : std::vector<Case>{
           {"Int64 5 below (5, 10]", i64(5), 5, false, 10, true, false},
           {"Int64 6 in (5, 10]", i64(6), 5, false, 10, true, true},
           {"Int64 10 in (5, 10]", i64(10), 5, false, 10, true, true},
           {"Int64 11 above (5, 10]", i64(11), 5, false, 10, true, false},
           {"Int64 5 in [5, 10)", i64(5), 5, true, 10, false, true},
           {"Int64 10 above [5, 10)", i64(10), 5, true, 10, false, false},
           {"negative Int64 in order", i64(-1), std::int64_t{-3}, true, std::nullopt, true, true},
           {"upper bound alone reads the key", i64(3), std::nullopt, true, 3, true, true},
           {"seven bytes are no Int64", Bytes(7, 0), std::nullopt, true, 3, true, false},
           {"nine bytes are no Int64", Bytes(9, 0), 0, true, std::nullopt, true, false},
           {"empty string in [\"\", ...", text(""), string_value(""), true, std::nullopt, true, true},
           {"empty string not in (\"\", ...", text(""), string_value(""), false, std::nullopt, true, false},
           {"eight-byte string read as text", text("abcdefgh"), string_value("a"), true, string_value("b"), false, true},
           {"strings in byte order", text("b"), string_value("a"), true, string_value("ab"), true, false},
           {"key not UTF-8 under a String bound", hex("ff"), string_value(""), true, std::nullopt, true, false},
           {"bounds of different variants", i64(1), 0, true, string_value("z"), true, false},
           {"NaN bound", canonical_key_bytes(ScalarValue(1.0)), nan, true, std::nullopt, true, false},
           {"NaN key", canonical_key_bytes(ScalarValue(nan)), 0.0, true, std::nullopt, true, false},
           {"Float64 in order", canonical_key_bytes(ScalarValue(-0.5)), -1.0, false, 0.0, true, true},
           {"Uint64 read unsigned", u64_max, std::uint64_t{1}, true, std::nullopt, true, true},
           {"the same bytes as Int64 -1", u64_max, 1, true, std::nullopt, true, false},
           {"Timestamp", canonical_key_bytes(ScalarValue(Timestamp{-5})), Timestamp{-6}, false, Timestamp{0}, false, true},
           {"Bool", canonical_key_bytes(ScalarValue(true)), false, false, std::nullopt, true, true},
           {"one byte is no Bool", hex("01"), false, true, std::nullopt, true, false},
           {"Bytes", hex("00ff"), ScalarValue::bytes(hex("00")), false, ScalarValue::bytes(hex("01")), false, true},
           {"Uuid", Bytes(16, 7), Uuid{}, true, std::nullopt, true, true},
           {"fifteen bytes are no Uuid", Bytes(15, 7), Uuid{}, true, std::nullopt, true, false},
           {"no bounds: any key", hex("ff"), std::nullopt, false, std::nullopt, false, true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index_key_in_range(c.key, c.lower, c.lower_inclusive, c.upper, c.upper_inclusive), c.in_range);
  }
}

TEST(IndexRangeLookup, ReturnsThePrimaryKeysOfTheValuesInRange) {
  IndexState state;
  for (std::int64_t v = 1; v <= 12; ++v) {
    // Unique "u" maps v to 100 + v for v from 1 to 12, so (5, 10] selects v 6 through 10, primary
    // keys 106 to 110.
    ASSERT_TRUE(state.apply(add(kUnique, "u", i64(v), i64(100 + v))));
    ASSERT_TRUE(state.apply(add(kNonUnique, "n", i64(v % 4), i64(v))));
  }
  for (std::string s : {"", "abcdefgh", "b", "\xff"}) {
    ASSERT_TRUE(state.apply(add(kUnique, "s", text(s), text("pk:" + s))));
  }
  EXPECT_EQ(sorted(state.unique_range_lookup(1, "u", 5, false, 10, true)),
            (std::vector<Bytes>{i64(106), i64(107), i64(108), i64(109), i64(110)}));
  // From the "s" strings, ["", "b") keeps "" and "abcdefgh". "b" sits at the excluded upper bound,
  // and "\xff" is not UTF-8, so it cannot be read as a String.
  EXPECT_EQ(sorted(state.unique_range_lookup(1, "s", string_value(""), true, string_value("b"), false)),
            (std::vector<Bytes>{text("pk:"), text("pk:abcdefgh")}));

  // Values 1 and 2 of v % 4; each value's members come together and in set order.
  std::vector<Bytes> members = state.non_unique_range_lookup(1, "n", 1, true, 2, true);
  std::vector<Bytes> ones = state.non_unique_lookup(1, "n", i64(1));
  std::vector<Bytes> twos = state.non_unique_lookup(1, "n", i64(2));
  // Value 1 of v % 4 holds v = 1, 5 and 9, returned in byte order.
  EXPECT_EQ(ones, (std::vector<Bytes>{i64(1), i64(5), i64(9)}));
  std::vector<Bytes> expected = ones;
  expected.insert(expected.end(), twos.begin(), twos.end());
  std::vector<Bytes> expected_other_order = twos;
  expected_other_order.insert(expected_other_order.end(), ones.begin(), ones.end());
  // The two values may come in either order, but each value's members stay together.
  EXPECT_TRUE(members == expected || members == expected_other_order);

  // A visitor can stop the walk.
  int visited = 0;
  // "n" has 12 members in all. The visitor returns false on its fourth call, so the walk stops
  // after exactly 4 visits.
  state.visit_non_unique_range(1, "n", std::nullopt, true, std::nullopt, true, [&](ByteView) { return ++visited < 4; });
  EXPECT_EQ(visited, 4);
}

// ---- Model test ----

using Tuple = std::tuple<CollectionId, std::string, Bytes>;

// The index state as plainly as it can be written down.
struct Model {
  std::map<Tuple, Bytes> unique;
  std::map<Tuple, std::set<Bytes>> non_unique;  // std::set<Bytes> orders by unsigned bytes

  // Non-unique entries never fail: an addition inserts into the set, and a removal drops the
  // member, then drops the value once its set is empty. For unique entries, a free tuple takes an
  // addition, and a removal of an absent tuple does nothing. A different primary key gives a
  // violation on addition and a delete mismatch on removal. The same primary key makes an addition
  // a no-op and a removal an erase.
  std::string apply(const IndexEntry& e) {
    Tuple t{e.collection_id, e.index_name, e.key};
    if (e.kind == kNonUnique) {
      if (!e.is_delete) {
        non_unique[t].insert(e.pk_key);
      } else if (auto it = non_unique.find(t); it != non_unique.end()) {
        it->second.erase(e.pk_key);
        if (it->second.empty()) non_unique.erase(it);
      }
      return "";
    }
    auto it = unique.find(t);
    if (it == unique.end()) {
      if (!e.is_delete) unique.emplace(t, e.pk_key);
      return "";
    }
    if (it->second != e.pk_key) return e.is_delete ? kDeleteMismatch : kViolation;
    if (e.is_delete) unique.erase(it);
    return "";
  }
};

// Range bounds of the two variants the query planner uses, read and compared independently of
// the code under test.
using PlainValue = std::variant<std::int64_t, std::string>;
struct PlainRange {
  std::optional<PlainValue> lower, upper;
  bool lower_inclusive = true, upper_inclusive = true;

  bool contains(const Bytes& key) const {
    // As in the range test, the key is read with the lower bound's variant when there is one, else
    // the upper's. With no bound, every key passes.
    const auto& reading = lower ? lower : upper;
    if (!reading) return true;
    PlainValue value;
    if (std::holds_alternative<std::int64_t>(*reading)) {
      if (key.size() != 8) return false;
      std::int64_t v = 0;
      std::memcpy(&v, key.data(), 8);  // little-endian host
      value = v;
    } else {
      if (!is_valid_utf8(key)) return false;
      value = std::string(key.begin(), key.end());
    }
    auto passes = [&](const std::optional<PlainValue>& bound, bool inclusive, bool is_lower) {
      if (!bound) return true;
      // A bound of the other variant rejects every key, as in the "bounds of different variants"
      // case.
      if (bound->index() != value.index()) return false;
      if (value == *bound) return inclusive;
      // std::string compares through char_traits<char>, which orders as unsigned char, so strings
      // order by bytes as the index's String ranges do.
      return is_lower ? *bound < value : value < *bound;
    };
    return passes(lower, lower_inclusive, true) && passes(upper, upper_inclusive, false);
  }

  // Turns a plain bound back into the ScalarValue form that the range lookups take.
  static std::optional<ScalarValue> scalar(const std::optional<PlainValue>& v) {
    if (!v) return std::nullopt;
    if (auto i = std::get_if<std::int64_t>(&*v)) return ScalarValue(*i);
    return string_value(std::get<std::string>(*v));
  }
};

TEST(IndexStateModel, MatchesAPlainModelAndCopiesKeepTheirContents) {
  std::mt19937_64 rng(91);
  const std::vector<CollectionId> collections = {1, 2};
  const std::vector<std::string> names = {"a", "ab"};
  std::vector<Bytes> keys;
  // Five Int64 keys and five string keys. The last integer's bytes equal the string "abcdefgh", so
  // the same bytes are read under both variants.
  for (std::int64_t v : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{5}, std::int64_t{256}, std::int64_t{0x6867666564636261}}) keys.push_back(i64(v));  // the last reads "abcdefgh"
  for (std::string s : {"", "a", "ab", "b", "\xff"}) keys.push_back(text(s));
  // Primary keys include empty, 00 and 0000, so keys differing only in length are kept apart.
  std::vector<Bytes> pks = {i64(1), i64(256), i64(2), {}, hex("00"), hex("0000")};
  auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
  std::vector<PlainValue> bound_values = {std::int64_t{-1}, std::int64_t{0}, std::int64_t{5}, std::int64_t{300},
                                          std::string(""), std::string("a"), std::string("abcdefgh"), std::string("c")};

  IndexState state;
  IndexState::Builder builder;
  Model model;
  std::vector<std::pair<IndexState, Model>> snapshots;

  auto expect_same_lookups = [&](const IndexState& s, const Model& m) {
    for (CollectionId c : collections) {
      for (const std::string& name : names) {
        for (const Bytes& key : keys) {
          Tuple t{c, name, key};
          auto u = m.unique.find(t);
          // After every step all 40 collection, name and key combinations are compared for both
          // kinds.
          ASSERT_EQ(s.unique_lookup(c, name, key), u == m.unique.end() ? std::nullopt : std::optional(u->second));
          auto n = m.non_unique.find(t);
          ASSERT_EQ(s.non_unique_lookup(c, name, key),
                    n == m.non_unique.end() ? std::vector<Bytes>() : std::vector<Bytes>(n->second.begin(), n->second.end()));
        }
      }
    }
  };

  for (int step = 0; step < 4000; ++step) {
    // Small pools make tuples recur often, so repeated additions, conflicts and removals of absent
    // entries all occur. About a third of the entries are removals.
    IndexEntry e = entry(rng() % 2 ? kUnique : kNonUnique, rng() % 3 == 0, pick(names), pick(keys), pick(pks),
                         pick(collections));
    std::string expected = model.apply(e);
    // Builder and state get the same entry and must report the model's status. The state is
    // applied last, so it can take the entry by move.
    ASSERT_EQ(status_text(builder.apply(e)), expected) << step;
    ASSERT_EQ(status_text(state.apply(std::move(e))), expected) << step;
    expect_same_lookups(state, model);

    // Every 25th step, a random range is checked for every collection and name against a scan of
    // the model filtered by PlainRange::contains. Each bound is present with probability 3/4.
    if (step % 25 == 0) {
      PlainRange range;
      if (rng() % 4) range.lower = pick(bound_values);
      if (rng() % 4) range.upper = pick(bound_values);
      range.lower_inclusive = rng() % 2;
      range.upper_inclusive = rng() % 2;
      for (CollectionId c : collections) {
        for (const std::string& name : names) {
          std::vector<Bytes> want_unique, want_non_unique;
          for (const auto& [t, pk] : model.unique) {
            if (std::get<0>(t) == c && std::get<1>(t) == name && range.contains(std::get<2>(t))) want_unique.push_back(pk);
          }
          for (const auto& [t, members] : model.non_unique) {
            if (std::get<0>(t) == c && std::get<1>(t) == name && range.contains(std::get<2>(t))) {
              want_non_unique.insert(want_non_unique.end(), members.begin(), members.end());
            }
          }
          auto lower = PlainRange::scalar(range.lower), upper = PlainRange::scalar(range.upper);
          ASSERT_EQ(sorted(state.unique_range_lookup(c, name, lower, range.lower_inclusive, upper, range.upper_inclusive)),
                    sorted(want_unique));
          ASSERT_EQ(sorted(state.non_unique_range_lookup(c, name, lower, range.lower_inclusive, upper,
                                                         range.upper_inclusive)),
                    sorted(want_non_unique));
        }
      }
    }
    // Every 400th step stores a copy of the state beside the model, 10 copies in all. They are
    // checked only at the end, after many later applies, to show that copies do not change with
    // the original.
    if (step % 400 == 0) snapshots.emplace_back(state, model);
  }

  for (const auto& [snapshot, snapshot_model] : snapshots) expect_same_lookups(snapshot, snapshot_model);
  // The builder saw exactly the same entries, so it must finish equal to the state.
  EXPECT_EQ(builder.finish(), state);

  IndexState rebuilt;
  // Rebuilding from the checkpoint list must reproduce both the state and every lookup the model
  // predicts.
  for (IndexEntry& e : state.entries_for_checkpoint()) ASSERT_TRUE(rebuilt.apply(std::move(e)));
  EXPECT_EQ(rebuilt, state);
  expect_same_lookups(rebuilt, model);
}

}  // namespace
}  // namespace zarnith
