/*
 * Tests TempSpillFile, which appends runs as TempSpill-framed segments to a scratch file and reads
 * payload slices back by segment offset. A spill can wrap an existing file, where it starts after
 * the bytes already there and cuts the file back to that base length when dropped, or be created
 * in the TMPDIR directory without leaving a visible name.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "storage/segment_header.hpp"
#include "storage/spill.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::TempDir;

// Reads the whole file as raw bytes, used to check the file's contents after a spill is dropped.
Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempSpillFile spill_over(const std::filesystem::path& path) {
  auto file = FileHandle::open(path, O_RDWR | O_CREAT);
  EXPECT_TRUE(file) << testing::error_text(file);
  auto spill = TempSpillFile::over_file(std::move(*file));
  EXPECT_TRUE(spill) << testing::error_text(spill);
  return std::move(*spill);
}

// Points TMPDIR somewhere else for the life of the guard.
class TmpDirOverride {
 public:
  // Remembers any previous TMPDIR so the destructor can put it back, or unset it if there was
  // none.
  explicit TmpDirOverride(const std::string& dir) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SpillFile, RunsAreFramedSegmentsBackToBackFromTheStart) {
  TempDir dir;
  Bytes first(100), second(40);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(200 - i);
  {
    TempSpillFile spill = spill_over(dir.file("spill"));
    EXPECT_EQ(spill.base_length(), 0u);
    // Returned offsets are where each segment's header starts: the second follows the first's
    // 32-byte header and 100-byte payload, at 132.
    EXPECT_EQ(*spill.append_temp_segment(first), 0u);
    EXPECT_EQ(*spill.append_temp_segment(second), 32u + 100u);

    Bytes expected = encode_segment(SegmentType::TempSpill, first);
    Bytes framed_second = encode_segment(SegmentType::TempSpill, second);
    expected.insert(expected.end(), framed_second.begin(), framed_second.end());
    EXPECT_EQ(file_bytes(dir.file("spill")), expected);

    Bytes head(10);
    ASSERT_TRUE(spill.read_temp_payload_into(0, 0, head));
    EXPECT_EQ(head, Bytes(first.begin(), first.begin() + 10));
    Bytes middle(15);
    // Arguments are the segment offset and a position within its payload, so this reads
    // second[5..20) with the header skipped.
    ASSERT_TRUE(spill.read_temp_payload_into(132, 5, middle));
    EXPECT_EQ(middle, Bytes(second.begin() + 5, second.begin() + 20));

    Bytes past_end(41);
    // Only 40 payload bytes follow the second header, so asking for 41 runs off the end of the
    // file.
    EXPECT_EQ(testing::error_text(spill.read_temp_payload_into(132, 0, past_end)),
              "i/o error: read past end of store");
  }
  // Dropping the spill truncates the file back to its base length, here 0.
  EXPECT_EQ(std::filesystem::file_size(dir.file("spill")), 0u);
}

TEST(SpillFile, DropCutsAReusedFileBackToItsBaseLength) {
  TempDir dir;
  {
    std::ofstream out(dir.file("reused"), std::ios::binary);
    out << std::string(77, 'x');
  }
  {
    TempSpillFile spill = spill_over(dir.file("reused"));
    EXPECT_EQ(spill.base_length(), 77u);
    // Appends start at the base length, after the 77 bytes already present.
    EXPECT_EQ(*spill.append_temp_segment(Bytes(9, 1)), 77u);
    Bytes payload(9);
    ASSERT_TRUE(spill.read_temp_payload_into(77, 0, payload));
    EXPECT_EQ(payload, Bytes(9, 1));
  }
  EXPECT_EQ(file_bytes(dir.file("reused")), Bytes(77, 'x'));
}

TEST(SpillFile, CreatedFileLeavesNoNameInTheTemporaryDirectory) {
  TempDir dir;
  TmpDirOverride tmp(dir.path().string());
  auto spill = TempSpillFile::create();
  ASSERT_TRUE(spill) << testing::error_text(spill);
  EXPECT_EQ(spill->base_length(), 0u);
  ASSERT_TRUE(spill->append_temp_segment(Bytes(5000, 3)));
  Bytes back(5000);
  ASSERT_TRUE(spill->read_temp_payload_into(0, 0, back));
  EXPECT_EQ(back, Bytes(5000, 3));
  // The created file stays readable and writable while the directory holds no entry for it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SpillFile, CreateReportsAMissingTemporaryDirectory) {
  TempDir dir;
  TmpDirOverride tmp(dir.file("gone").string());
  auto spill = TempSpillFile::create();
  ASSERT_FALSE(spill);
  // Creation in a missing directory fails as an Io error.
  EXPECT_EQ(spill.error().kind(), DbError::Kind::Io);
}

}  // namespace
}  // namespace zarnith
