/*
 * Checks the CRC-32C functions: a known value, appending over a split, and hardware against
 * portable results for many lengths and seeds.
 */
#include <gtest/gtest.h>

#include "base/checksum.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

TEST(Crc32c, CheckValue) {
  EXPECT_EQ(crc32c(as_bytes("123456789")), 0xE3069283u);
  // Empty input with the zero seed gives 0.
  EXPECT_EQ(crc32c({}), 0u);
  EXPECT_EQ(crc32c_append_portable(0, as_bytes("123456789")), 0xE3069283u);
}

TEST(Crc32c, AppendOverAnySplitEqualsWhole) {
  std::mt19937_64 rng(7);
  Bytes data = testing::random_bytes(rng, 1000);
  std::uint32_t whole = crc32c(data);
  // Cuts run in steps of 37 from 0 to 999, so the empty prefix is covered and the last suffix is
  // one byte long.
  for (std::size_t cut = 0; cut <= data.size(); cut += 37) {
    ByteView all(data);
    EXPECT_EQ(crc32c_append(crc32c(all.first(cut)), all.subspan(cut)), whole) << cut;
  }
}

TEST(Crc32c, HardwareAndPortablePathsAgree) {
  std::mt19937_64 rng(11);
  // The lengths straddle 8 and 32 and include empty and large inputs, to reach each chunked and
  // leftover path.
  for (std::size_t n : {0, 1, 7, 8, 31, 32, 33, 100, 4096, 70001}) {
    Bytes data = testing::random_bytes(rng, n);
    for (std::uint32_t seed : {0u, 0xdeadbeefu}) {
      EXPECT_EQ(crc32c_append(seed, data), crc32c_append_portable(seed, data)) << n;
    }
  }
}

}  // namespace
}  // namespace zarnith
