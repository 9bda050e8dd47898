// The file header and the format-wide size limits.
//
// File layout (little-endian):
//   0     32    file header
//   32    4096  superblock slot A
//   4128  4096  superblock slot B
//   8224  ...   segment log
//
// File header (32 bytes):
//   0   magic       "TDB0"
//   4   major u16   0 (must be 0)
//   6   minor u16   6 for new files; 2..6 are read (2 only as a bare header, upgraded on open)
//   8   header_len  u32, 32 (not verified)
//   12  reserved    u64, 0 (not verified)
//   20  zero        12 bytes
//
// Limits every decoder applies (a value equal to the limit passes):
//   one length-prefixed field   16 MiB
//   entries in one counted list 1,048,576
//   one segment payload         64 MiB
#pragma once

#include <array>

#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith {

inline constexpr std::uint64_t kFileHeaderLen = 32;
inline constexpr std::uint64_t kSuperblockLen = 4096;
inline constexpr std::uint64_t kSuperblockSlotA = 32;
inline constexpr std::uint64_t kSuperblockSlotB = 4128;
inline constexpr std::uint64_t kSegStart = 8224;

inline constexpr std::uint16_t kFormatMajor = 0;

// The minors the code tells apart, each with what it added. Every minor from the oldest to the
// current one is read; a writer raises a file's minor in place before it writes what a later minor
// added, and never lowers it.
//
// A bare file header with nothing behind it; opening upgrades it to the first minor with superblocks.
inline constexpr std::uint16_t kFormatMinorOldest = 2;
// The two superblock slots and the segment log behind them.
inline constexpr std::uint16_t kFormatMinorFirstWithSuperblocks = 3;
// Nothing a reader tells apart from minor 3; a commit raises an older file through it.
inline constexpr std::uint16_t kFormatMinorIntermediate = 4;
// Row records written by insert and remove (Record segments).
inline constexpr std::uint16_t kFormatMinorFirstWithRows = 5;
// Transaction markers: every write is framed by TxnBegin and TxnCommit, and only committed
// segments count in recovery and replay.
inline constexpr std::uint16_t kFormatMinorFirstWithTxnMarkers = 6;
// The minor of new files.
inline constexpr std::uint16_t kFormatMinorCurrent = kFormatMinorFirstWithTxnMarkers;

inline constexpr std::uint64_t kMaxFieldBytes = 16777216;
inline constexpr std::uint64_t kMaxDecodeEntries = 1048576;
inline constexpr std::uint64_t kMaxSegmentPayload = 67108864;

inline constexpr std::array<std::uint8_t, 4> kFileMagic{'T', 'D', 'B', '0'};

struct FileHeader {
  std::uint16_t major = kFormatMajor;
  std::uint16_t minor = kFormatMinorCurrent;
  std::uint32_t header_len = static_cast<std::uint32_t>(kFileHeaderLen);
  std::uint64_t reserved = 0;

  std::array<std::uint8_t, kFileHeaderLen> encode() const;
  bool operator==(const FileHeader&) const = default;
};

Result<FileHeader> decode_header(ByteView bytes);

Status check_field_bytes_len(std::uint64_t n);
Status check_decode_entry_count(std::uint64_t n);
Status check_segment_payload_len(std::uint64_t n);

inline std::array<std::uint8_t, 4> first_four(ByteView bytes) { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }

}  // namespace zarnith
