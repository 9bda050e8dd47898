/*
 * Encodes and decodes the two superblock slots and picks between them. decode_superblock validates
 * one slot, and peek_superblock_generation reads a generation without the checksum.
 * select_superblock_from_pair combines both results to find the current slot, and
 * choose_slot_to_write names the slot the next publication overwrites.
 */
#include "storage/superblock.hpp"

#include "base/checksum.hpp"
#include "base/file_format.hpp"

namespace zarnith {
namespace {
constexpr std::array<std::uint8_t, 4> kSuperblockMagic{'T', 'S', 'B', '0'};
}

Bytes Superblock::encode() const {
  // The buffer is zero-initialized, so the gap bytes and everything after the checksum up to
  // kSuperblockLen stay zero.
  Bytes out(kSuperblockLen, 0);
  std::copy(kSuperblockMagic.begin(), kSuperblockMagic.end(), out.begin());
  store_le<std::uint16_t>(out.data() + 4, 1);
  store_le(out.data() + 8, generation);
  store_le(out.data() + 16, manifest_offset);
  store_le(out.data() + 24, manifest_len);
  out[28] = reserved;
  store_le(out.data() + 36, checkpoint_offset);
  store_le(out.data() + 44, checkpoint_len);
  // The checksum covers bytes 0..47, including the reserved byte and the checkpoint fields.
  store_le(out.data() + 48, crc32c(ByteView(out.data(), 48)));
  return out;
}

Result<Superblock> decode_superblock(ByteView bytes) {
  using K = FormatError::Kind;
  if (bytes.size() < kSuperblockLen) {
    return fail(FormatError::truncated(K::TruncatedSuperblock, bytes.size(), kSuperblockLen));
  }
  if (first_four(bytes) != kSuperblockMagic) {
    return fail(FormatError::bad_magic(K::BadSuperblockMagic, first_four(bytes)));
  }
  auto version = load_le<std::uint16_t>(bytes.data() + 4);
  // Versions 0 and 1 are read; any higher version is reported with its value.
  if (version >= 2) return fail(FormatError::unsupported_version(0, version));
  // Byte 28 is the reserved field; anything other than 0 is refused as an unsupported version.
  if (bytes[28] != 0) return fail(FormatError::unsupported_version(0, bytes[28]));
  // Version 0 keeps its checksum at 32, over bytes 0..31, and its checkpoint fields are left at 0.
  std::size_t crc_at = version == 1 ? 48 : 32;
  if (load_le<std::uint32_t>(bytes.data() + crc_at) != crc32c(bytes.first(crc_at))) {
    return fail(FormatError::simple(K::BadSuperblockChecksum));
  }
  Superblock sb;
  sb.generation = load_le<std::uint64_t>(bytes.data() + 8);
  sb.manifest_offset = load_le<std::uint64_t>(bytes.data() + 16);
  sb.manifest_len = load_le<std::uint32_t>(bytes.data() + 24);
  if (version == 1) {
    sb.checkpoint_offset = load_le<std::uint64_t>(bytes.data() + 36);
    sb.checkpoint_len = load_le<std::uint32_t>(bytes.data() + 44);
  }
  return sb;
}

std::optional<std::uint64_t> peek_superblock_generation(ByteView bytes) {
  // Only the magic and version are checked, not the checksum, so a torn slot whose first bytes
  // survived still reports its generation.
  if (bytes.size() < kSuperblockLen || first_four(bytes) != kSuperblockMagic) return std::nullopt;
  auto version = load_le<std::uint16_t>(bytes.data() + 4);
  if (version > 1) return std::nullopt;
  return load_le<std::uint64_t>(bytes.data() + 8);
}

Result<Superblock> select_superblock_from_pair(const Result<Superblock>& a, const Result<Superblock>& b,
                                               std::optional<std::uint64_t> peek_a,
                                               std::optional<std::uint64_t> peek_b) {
  auto mismatch = [] { return fail(FormatError::simple(FormatError::Kind::BadSuperblockChecksum)); };
  // When both slots are valid, the higher generation wins and an equal generation goes to slot A.
  if (a && b) return b->generation > a->generation ? *b : *a;
  if (a) {
    // Example: A decodes with generation 7 and B fails to decode but peeks 8. Since B may hold the
    // newer publication, selection fails rather than returning 7.
    if (peek_b && *peek_b > a->generation) return mismatch();
    return *a;
  }
  if (b) {
    if (peek_a && *peek_a > b->generation) return mismatch();
    return *b;
  }
  return mismatch();
}

SuperblockSlot choose_slot_to_write(const Result<Superblock>& a, const Result<Superblock>& b) {
  // Examples: A at generation 5 and B at 4 writes B; A at 4 and B at 5 writes A; an unreadable B
  // writes B; an unreadable A with a valid B writes A.
  if (!b) return SuperblockSlot::B;
  if (a && a->generation >= b->generation) return SuperblockSlot::B;
  return SuperblockSlot::A;
}

}  // namespace zarnith
