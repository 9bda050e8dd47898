/*
 * Checks the 24-byte version 0 transaction marker: the encoder's exact bytes for transaction 1,
 * round trips across extreme identifiers, and the decoder's order of checks. Length is checked
 * first, then the little-endian version, then the CRC-32C over the first 18 bytes, while the last
 * two bytes are never checked. Each failure is compared by its full display text through
 * invalid().
 */
#include "storage/txn.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/checksum.hpp"
#include "test_support.hpp"

namespace zarnith {
namespace {

using testing::error_text;
using testing::hex;

// Version 0, transaction 1, reserved zeros, CRC-32C of the first 18 bytes, two reserved zeros.
const Bytes kMarkerForTxn1 = hex("0000 0100000000000000 0000000000000000 dac0293b 0000");

// Copies the encoder's fixed-size output into Bytes so it compares directly with the hex
// constants.
Bytes encoded(std::uint64_t id) {
  auto marker = encode_txn_payload_v0(id);
  return Bytes(marker.begin(), marker.end());
}

std::string invalid(const std::string& message) {
  return "format error: invalid transaction marker payload: " + message;
}

TEST(TxnMarker, IsByteExactAndRoundTrips) {
  EXPECT_EQ(encoded(1), kMarkerForTxn1);
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708},
                           std::numeric_limits<std::uint64_t>::max()}) {
    auto decoded = decode_txn_payload_v0(encoded(id));
    ASSERT_TRUE(decoded) << error_text(decoded);
    EXPECT_EQ(*decoded, id);
  }
}

TEST(TxnMarker, ChecksumCoversTheFirst18BytesOnly) {
  for (std::size_t at = 0; at < kTxnPayloadLen; ++at) {
    SCOPED_TRACE(at);
    Bytes marker = kMarkerForTxn1;
    // Flipping bit 6 of byte 1 turns version 0 into 0x4000, which is 16384 because the version is
    // read little-endian; the same flip at byte 0 gives 64.
    marker[at] ^= 0x40;
    auto decoded = decode_txn_payload_v0(marker);
    if (at == 0) {
      // The version is checked before the checksum.
      EXPECT_EQ(error_text(decoded), invalid("unsupported txn payload version 64"));
    } else if (at == 1) {
      EXPECT_EQ(error_text(decoded), invalid("unsupported txn payload version 16384"));
    } else if (at < 22) {
      EXPECT_EQ(error_text(decoded), invalid("txn payload crc mismatch"));
    } else {
      ASSERT_TRUE(decoded) << error_text(decoded);
      EXPECT_EQ(*decoded, 1u);
    }
  }
}

TEST(TxnMarker, RefusesAnyOtherLengthAndVersion) {
  for (std::size_t len : {std::size_t{0}, std::size_t{23}, std::size_t{25}}) {
    Bytes marker = kMarkerForTxn1;
    marker.resize(len);
    EXPECT_EQ(error_text(decode_txn_payload_v0(marker)), invalid("expected 24 bytes, got " + std::to_string(len)));
  }
  // A well-checksummed marker of version 1 is still refused.
  Bytes v1 = hex("0100 0100000000000000 0000000000000000 00000000 0000");
  // Writes a correct checksum over the first 18 bytes so that only the version can cause the
  // refusal.
  store_le(v1.data() + 18, crc32c(ByteView(v1).first(18)));
  auto decoded = decode_txn_payload_v0(v1);
  EXPECT_EQ(error_text(decoded), invalid("unsupported txn payload version 1"));
  EXPECT_EQ(decoded.error().details(),
            (Details{{"message", "unsupported txn payload version 1"}, {"variant", "invalid_txn_payload"}}));
}

}  // namespace
}  // namespace zarnith
