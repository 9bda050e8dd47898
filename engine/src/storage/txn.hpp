// Transaction markers: the payloads of TxnBegin, TxnCommit and TxnAbort segments, which name the
// transaction the segments between them belong to.
//
// Version 0, exactly 24 bytes, little-endian:
//   0   version   u16, 0
//   2   txn id    u64
//   10  reserved  8 bytes, written as zero, covered by the checksum, otherwise not checked
//   18  crc       u32, CRC-32C of bytes 0 to 17
//   22  reserved  2 bytes, written as zero, not checked
// A marker is valid when its length is 24, its version 0 and its crc matches.
#pragma once

#include <array>

#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith {

inline constexpr std::size_t kTxnPayloadLen = 24;

std::array<std::uint8_t, kTxnPayloadLen> encode_txn_payload_v0(std::uint64_t txn_id);

// The transaction id, or InvalidTxnPayload.
Result<std::uint64_t> decode_txn_payload_v0(ByteView payload);

}  // namespace zarnith
