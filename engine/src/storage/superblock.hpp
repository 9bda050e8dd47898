// Superblocks: the file's two alternating root pointers, at 32 (slot A) and 4128 (slot B).
//
// Superblock, version 1 (4096 bytes, little-endian):
//   0   magic              "TSB0"
//   4   version u16        1 written; 0 and 1 read
//   6   zero               2 bytes
//   8   generation u64     +1 with every publication
//   16  manifest_offset    u64, offset of the current manifest segment (0 = none)
//   24  manifest_len       u32, its payload length (18)
//   28  reserved u8        must be 0
//   29  zero               7 bytes
//   36  checkpoint_offset  u64 (0 = none)
//   44  checkpoint_len     u32 (0 = none)
//   48  checksum u32       CRC-32C of bytes 0..47
//   52  zero               to 4096
// Version 0 ends at its checksum at 32 (CRC-32C of bytes 0..31) and has no checkpoint fields.
//
// Each publication writes the slot that is not current, so a torn superblock write damages only the
// slot being written. A slot that fails to decode but still looks newer (magic and version intact,
// higher generation) makes selection fail instead of silently falling back to the older slot.
#pragma once

#include <array>
#include <optional>

#include "base/file_format.hpp"
#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith {

struct Superblock {
  std::uint64_t generation = 0;
  std::uint64_t manifest_offset = 0;
  std::uint32_t manifest_len = 0;
  std::uint64_t checkpoint_offset = 0;
  std::uint32_t checkpoint_len = 0;
  std::uint8_t reserved = 0;

  // Version 1, checksum filled in.
  Bytes encode() const;
  bool operator==(const Superblock&) const = default;
};

Result<Superblock> decode_superblock(ByteView bytes);
std::optional<std::uint64_t> peek_superblock_generation(ByteView bytes);

Result<Superblock> select_superblock_from_pair(const Result<Superblock>& a, const Result<Superblock>& b,
                                               std::optional<std::uint64_t> peek_a,
                                               std::optional<std::uint64_t> peek_b);

enum class SuperblockSlot { A = 0, B = 1 };

inline std::uint64_t superblock_slot_offset(SuperblockSlot slot) {
  return slot == SuperblockSlot::A ? kSuperblockSlotA : kSuperblockSlotB;
}

// The slot a publication writes: never the current one, except that B is written when neither
// slot decodes.
SuperblockSlot choose_slot_to_write(const Result<Superblock>& a, const Result<Superblock>& b);

}  // namespace zarnith
