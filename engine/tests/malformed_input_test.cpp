// Truncated and randomly mutated headers, superblocks, segment logs and scalars: every decoder
// returns a clean error or a valid result, and never reads outside its input (run under the
// sanitizers in CI). A hostile file whose decoded rows do not fit in memory makes an open fail
// cleanly, without writing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/file_format.hpp"
#include "database_support.hpp"
#include "fault_store_support.hpp"
#include "storage/manifest.hpp"
#include "storage/publish.hpp"
#include "storage/segment_reader.hpp"
#include "storage/segment_writer.hpp"
#include "storage/superblock.hpp"
#include "test_support.hpp"
#include "zarnith/row_value.hpp"
#include "zarnith/scalar.hpp"

namespace zarnith {
namespace {

Bytes mutate(std::mt19937_64& rng, Bytes data) {
  if (data.empty()) return data;
  switch (rng() % 4) {
    case 0: data.resize(rng() % data.size()); break;
    case 1: data[rng() % data.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
    case 2:
      for (int i = 0; i < 8; ++i) data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
      break;
    default: data.insert(data.begin() + static_cast<long>(rng() % data.size()), static_cast<std::uint8_t>(rng())); break;
  }
  return data;
}

// A small but realistic file image: header, superblocks, a few segments and publications.
Bytes sample_image() {
  VecStore store;
  (void)store.write_all_at(0, FileHeader{}.encode());
  (void)store.write_all_at(kSuperblockSlotA, Superblock{.generation = 1}.encode());
  (void)store.write_all_at(kSuperblockSlotB, Superblock{.generation = 0}.encode());
  (void)append_manifest_and_publish(store, kSegStart);
  for (int i = 0; i < 3; ++i) {
    SegmentWriter writer(store, *store.len());
    (void)writer.append(SegmentType::TxnBegin, Bytes(24, static_cast<std::uint8_t>(i)));
    (void)writer.append(SegmentType::Record, as_bytes("some row payload"));
    (void)writer.append(SegmentType::TxnCommit, Bytes(24, static_cast<std::uint8_t>(i)));
    (void)append_manifest_and_publish(store, kSegStart);
  }
  return store.bytes();
}

TEST(MalformedInput, MutatedFilesNeverCrashTheDecoders) {
  std::mt19937_64 rng(2026);
  Bytes image = sample_image();
  ASSERT_TRUE(scan_segments(*std::make_unique<VecStore>(image), kSegStart));
  for (int round = 0; round < 3000; ++round) {
    Bytes bad = mutate(rng, image);
    VecStore store(bad);
    ByteView view(bad);
    (void)decode_header(view.first(std::min<std::size_t>(view.size(), 32)));
    (void)read_and_select_superblock(store);
    if (auto scanned = scan_segments(store, kSegStart)) {
      for (const auto& s : *scanned) {
        auto payload = read_segment_payload(store, s);
        ASSERT_TRUE(payload);
        if (s.header.segment_type == SegmentType::Manifest) (void)read_manifest(store, s.offset);
      }
    }
    if (bad.size() >= 32) (void)decode_segment_header(view.subspan(rng() % (bad.size() - 31), 32));
  }
}

TEST(MalformedInput, RandomScalarBytesNeverCrashTheDecoder) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20000; ++round) {
    Bytes raw = testing::random_bytes(rng, rng() % 24);
    if (!raw.empty() && rng() % 2) raw[0] = static_cast<std::uint8_t>(rng() % 8);
    Cursor cursor(raw);
    auto declared = static_cast<TypeTag>(rng() % 12);
    auto value = decode_tagged_scalar(cursor, declared);
    if (value) {
      Bytes again;
      ASSERT_TRUE(encode_tagged_scalar(again, *value, declared));
    } else {
      EXPECT_EQ(cursor.position(), 0u);
    }
  }
}

// A list count that the bytes behind it cannot hold is refused before any element is decoded.
TEST(MalformedInput, ListCountBeyondItsBytesIsRefused) {
  auto u32 = [](std::uint32_t v) { return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Type nulls = Type::list(Type::optional(Type::scalar(TypeTag::Bool)));
  const Type lists = Type::list(nulls);
  struct Case {
    const char* name;
    const Type& type;
    Bytes in;
    std::string error;
  };
  const std::vector<Case> cases{
      {"three nulls in three bytes", nulls, concat({u32(3), Bytes(3, 0)}), "<ok>"},
      {"a million nulls in three bytes", nulls, concat({u32(1000000), Bytes(3, 0)}),
       "format error: truncated record payload"},
      {"two lists in four bytes", lists, concat({u32(2), u32(0)}), "format error: truncated record payload"},
      {"a million nulls inside a list", lists, concat({u32(1), u32(1000000), Bytes(8, 0)}),
       "format error: truncated record payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cursor cursor(c.in);
    auto value = decode_row_value(cursor, c.type);
    EXPECT_EQ(testing::error_text(value), c.error);
    if (!value) {
      EXPECT_EQ(cursor.position(), 0u);
    }
  }
}

// A database whose one row holds `lists` lists of a million nulls each: one byte per null on disk,
// a whole RowValue each in memory once decoded, which the open does to check the field's constraint.
// Checksums and framing are valid.
Bytes hostile_image(std::uint32_t lists) {
  using namespace testing;
  auto db = *Database::open_in_memory();
  const Type type = Type::list(Type::list(Type::optional(Type::scalar(TypeTag::Bool))));
  const FieldDef lists_field{FieldPath::unchecked({"l"}), type, {Constraint::plain(ConstraintKind::NonEmpty)}};
  auto id = db.register_collection_with_indexes("c", {field("id", Type::scalar(TypeTag::Int64)), lists_field}, {}, "id");
  EXPECT_TRUE(id);
  EXPECT_TRUE(db.insert(*id, RowTree{{"id", i64(1)}, {"l", RowValue(RowValue::List{RowValue(RowValue::List{RowValue::null()})})}}));
  Bytes image = *db.snapshot_bytes();
  VecStore written(image);
  auto segments = *scan_segments(written, kSegStart);
  auto record = std::find_if(segments.rbegin(), segments.rend(),
                             [](const ScannedSegment& s) { return s.header.segment_type == SegmentType::Record; });
  Bytes payload = *read_segment_payload(written, *record);
  // The row's value of "l" ends the payload: count 1, count 1, one null.
  const Bytes small_value{1, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(small_value.begin(), small_value.end(), payload.end() - 9));
  payload.resize(payload.size() - 9);
  auto put_u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) payload.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  put_u32(lists);
  for (std::uint32_t i = 0; i < lists; ++i) {
    put_u32(1000000);
    payload.resize(payload.size() + 1000000, 0);
  }
  // The log again from that record on, with the longer payload, then a fresh publication.
  VecStore rebuilt(Bytes(image.begin(), image.begin() + record->offset));
  SegmentWriter writer(rebuilt, record->offset);
  EXPECT_TRUE(writer.append(SegmentType::Record, payload));
  for (auto s = record.base(); s != segments.end(); ++s) {
    if (s->header.segment_type != SegmentType::Manifest) {
      EXPECT_TRUE(writer.append(s->header.segment_type, *read_segment_payload(written, *s)));
    }
  }
  EXPECT_TRUE(append_manifest_and_publish(rebuilt, kSegStart));
  return std::move(rebuilt).take_bytes();
}

Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opening it under an address-space limit fails with the engine's out-of-memory error instead of
// ending the process, and writes nothing, although the file also has a torn tail to cut.
TEST(MalformedInput, AnOpenThatRunsOutOfMemoryFailsCleanlyAndWritesNothing) {
  if (testing::kSanitized) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  testing::TempDir dir;
  const auto path = dir.file("hostile.db");
  {
    Bytes image = hostile_image(24);  // 24 MB on disk
    image.insert(image.end(), {1, 2, 3, 4, 5, 6, 7});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const Bytes before = file_bytes(path);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The address space in use now, plus 512 MiB: far less than the decoded rows need.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (512ull << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    try {
      auto db = Database::open_with_options(path, RecoveryMode::AutoTruncate, true);
      std::string text = testing::error_text(db);
      std::fprintf(stderr, "open under the limit: %s\n", text.c_str());
      ::_exit(text == "i/o error: out of memory while opening the database" ? 0 : 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the open threw %s\n", e.what());
      ::_exit(2);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the open ended the process: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(file_bytes(path) == before) << "the failed open changed the file";
}

}  // namespace
}  // namespace zarnith
