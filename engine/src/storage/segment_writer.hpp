// An append cursor over a store. Appending never syncs; durability is the caller's publication.
#pragma once

#include "storage/segment_header.hpp"
#include "storage/storage.hpp"

namespace zarnith {

class SegmentWriter {
 public:
  SegmentWriter(Store& store, std::uint64_t offset) : store_(store), offset_(offset) {}

  // Writes one segment at the cursor and returns the offset of its header. On a failed write the
  // cursor stays where that write began.
  Result<std::uint64_t> append(SegmentType type, ByteView payload);
  std::uint64_t offset() const { return offset_; }

 private:
  Store& store_;
  std::uint64_t offset_;
};

}  // namespace zarnith
