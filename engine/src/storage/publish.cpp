/*
 * Performs steps 2 to 4 of a commit: a manifest segment is appended at the end of the log, the two
 * superblock slots decide which one is current and which one to overwrite, and a new superblock
 * pointing at the manifest is written and synced. The two public entry points differ only in
 * whether the log end and the slot bytes are read from the store or taken from a PublishBase.
 */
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

// Steps 3 and 4, once the manifest lies at `end`; `slot_a` and `slot_b` are the slots' bytes.
Result<Superblock> publish_superblock(Store& store, std::uint64_t end, const Bytes& slot_a, const Bytes& slot_b,
                                      std::optional<CheckpointRef> checkpoint) {
  auto a = decode_superblock(slot_a);
  auto b = decode_superblock(slot_b);
  SuperblockSlot target = choose_slot_to_write(a, b);
  auto current = select_superblock_from_pair(a, b, peek_superblock_generation(slot_a),
                                             peek_superblock_generation(slot_b));
  // The new superblock starts as a copy of the current one, so every field not set below carries
  // over, including the checkpoint when none is given; the generation goes up by one, saturating,
  // or starts at 1 when neither slot is selected.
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

}  // namespace

Result<Superblock> read_and_select_superblock(Store& store) {
  SlotPair slots = ZARNITH_TRY(read_slots(store));
  return select_superblock_from_pair(decode_superblock(slots.a), decode_superblock(slots.b),
                                     peek_superblock_generation(slots.a), peek_superblock_generation(slots.b));
}

Result<Superblock> append_manifest_and_publish_with_checkpoint(Store& store, std::uint64_t seg_start,
                                                               std::optional<CheckpointRef> checkpoint) {
  // The manifest goes at the later of the file's length and seg_start; the slots are read after it
  // is appended, which is the extra read that append_manifest_and_publish_at avoids.
  std::uint64_t end = std::max(ZARNITH_TRY(store.len()), seg_start);
  SegmentWriter writer(store, end);
  ZARNITH_CHECK(writer.append(SegmentType::Manifest, ManifestV0::encode(end, kManifestSegmentLen)));
  SlotPair slots = ZARNITH_TRY(read_slots(store));
  return publish_superblock(store, end, slots.a, slots.b, checkpoint);
}

Result<Superblock> append_manifest_and_publish_at(Store& store, const PublishBase& base,
                                                  std::optional<CheckpointRef> checkpoint) {
  SegmentWriter writer(store, base.log_end);
  ZARNITH_CHECK(writer.append(SegmentType::Manifest, ManifestV0::encode(base.log_end, kManifestSegmentLen)));
  return publish_superblock(store, base.log_end, base.slot_a, base.slot_b, checkpoint);
}

}  // namespace zarnith
