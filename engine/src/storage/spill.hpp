// A temporary spill file: the append area where a query that sorts more than it keeps in memory
// writes its sorted runs, and from which it reads them back while merging.
//
// Layout: from the base length on, segments back to back with no gap, each framed exactly as in
// the database log (the 32-byte segment header with type TempSpill, the payload length and the
// payload's CRC-32C, then the payload). What a payload holds is its writer's business. Nothing is
// ever synced while in use: the file never has to survive a crash, and no scanner reads it, so the
// read path checks neither header nor checksum; readers bound what they decode by lengths they
// recorded themselves.
//
// The file is private and has no name once created, so it disappears when it is closed; dropping
// the spill file first cuts it back to its base length.
#pragma once

#include <memory>
#include <span>

#include "storage/file_store.hpp"
#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith {

class TempSpillFile {
 public:
  // A new empty file in the system's temporary directory that no other process can open and that
  // is removed when closed.
  static Result<TempSpillFile> create();
  // Spills into an open file after its current end, which becomes the base length.
  static Result<TempSpillFile> over_file(FileHandle file);

  TempSpillFile(TempSpillFile&&) noexcept = default;
  TempSpillFile& operator=(TempSpillFile&&) = delete;
  // Cuts the file back to its base length and syncs it; failures are ignored, since nothing can
  // be done about them here and the file is temporary anyway.
  ~TempSpillFile();

  // Appends one TempSpill segment holding `payload` at the end of the file and returns the offset
  // of its header.
  Result<std::uint64_t> append_temp_segment(ByteView payload);
  // Fills `dst` with the payload bytes [payload_offset, payload_offset + dst.size()) of the segment
  // whose header is at `segment_offset`. Bytes past the end of the file are the i/o error
  // "read past end of store".
  Status read_temp_payload_into(std::uint64_t segment_offset, std::uint64_t payload_offset,
                                std::span<std::uint8_t> dst);

  std::uint64_t base_length() const { return base_length_; }

 private:
  TempSpillFile(std::unique_ptr<FileStore> store, std::uint64_t base_length)
      : store_(std::move(store)), base_length_(base_length) {}

  std::unique_ptr<FileStore> store_;  // null once moved from
  std::uint64_t base_length_;
};

}  // namespace zarnith
