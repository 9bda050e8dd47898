#include "storage/publish.hpp"

#include "base/file_format.hpp"
#include "storage/manifest.hpp"
#include "storage/segment_writer.hpp"

namespace zarnith {
namespace {

struct SlotPair {
  Bytes a, b;
};

Result<SlotPair> read_slots(Store& store) {
  SlotPair pair;
  pair.a = ZARNITH_TRY(read_bytes_at(store, kSuperblockSlotA, kSuperblockLen));
  pair.b = ZARNITH_TRY(read_bytes_at(store, kSuperblockSlotB, kSuperblockLen));
  return pair;
}

}  // namespace

Result<Superblock> read_and_select_superblock(Store& store) {
  SlotPair slots = ZARNITH_TRY(read_slots(store));
  return select_superblock_from_pair(decode_superblock(slots.a), decode_superblock(slots.b),
                                     peek_superblock_generation(slots.a), peek_superblock_generation(slots.b));
}

Result<Superblock> append_manifest_and_publish_with_checkpoint(Store& store, std::uint64_t seg_start,
                                                               std::optional<CheckpointRef> checkpoint) {
  std::uint64_t end = std::max(ZARNITH_TRY(store.len()), seg_start);
  SegmentWriter writer(store, end);
  ZARNITH_CHECK(writer.append(SegmentType::Manifest, ManifestV0::encode(end, kManifestSegmentLen)));

  SlotPair slots = ZARNITH_TRY(read_slots(store));
  auto a = decode_superblock(slots.a);
  auto b = decode_superblock(slots.b);
  SuperblockSlot target = choose_slot_to_write(a, b);
  auto current = select_superblock_from_pair(a, b, peek_superblock_generation(slots.a),
                                             peek_superblock_generation(slots.b));
  Superblock next;
  if (current) {
    next = *current;
    next.generation = saturating_add(current->generation, 1);
  } else {
    next.generation = 1;
  }
  if (checkpoint) {
    next.checkpoint_offset = checkpoint->offset;
    next.checkpoint_len = checkpoint->payload_len;
  }
  next.manifest_offset = end;
  next.manifest_len = static_cast<std::uint32_t>(kManifestPayloadLen);
  ZARNITH_CHECK(store.write_all_at(superblock_slot_offset(target), next.encode()));
  ZARNITH_CHECK(store.sync());
  return next;
}

}  // namespace zarnith
