/*
 * Encodes and decodes the 24-byte transaction marker payload. Encoding zero-fills the array,
 * writes the version and id and seals bytes 0..17 with CRC-32C. Decoding accepts only that exact
 * shape.
 */
#include "storage/txn.hpp"

#include <fmt/format.h>

#include "base/checksum.hpp"

namespace zarnith {
namespace {

constexpr std::uint16_t kTxnPayloadVersion = 0;
constexpr std::size_t kIdOffset = 2;
constexpr std::size_t kCrcOffset = 18;

DbError invalid(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidTxnPayload, std::move(message));
}

}  // namespace

std::array<std::uint8_t, kTxnPayloadLen> encode_txn_payload_v0(std::uint64_t txn_id) {
  // The array is value-initialized, so both reserved ranges are zero.
  std::array<std::uint8_t, kTxnPayloadLen> out{};
  store_le(out.data(), kTxnPayloadVersion);
  store_le(out.data() + kIdOffset, txn_id);
  store_le(out.data() + kCrcOffset, crc32c(ByteView(out.data(), kCrcOffset)));
  return out;
}

Result<std::uint64_t> decode_txn_payload_v0(ByteView payload) {
  // The length is checked first, so the fixed-offset loads below never read past the payload.
  if (payload.size() != kTxnPayloadLen) {
    return fail(invalid(fmt::format("expected {} bytes, got {}", kTxnPayloadLen, payload.size())));
  }
  std::uint16_t version = load_le<std::uint16_t>(payload.data());
  if (version != kTxnPayloadVersion) return fail(invalid(fmt::format("unsupported txn payload version {}", version)));
  // The crc covers the id, so a damaged id is caught here rather than returned.
  if (load_le<std::uint32_t>(payload.data() + kCrcOffset) != crc32c(payload.first(kCrcOffset))) {
    return fail(invalid("txn payload crc mismatch"));
  }
  return load_le<std::uint64_t>(payload.data() + kIdOffset);
}

}  // namespace zarnith
