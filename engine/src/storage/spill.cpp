#include "storage/spill.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "storage/segment_writer.hpp"

namespace zarnith {
namespace {

// A file without a name from the start where the file system supports it; otherwise a named file
// that is unlinked at once, so that only this descriptor reaches it either way.
Result<FileHandle> open_unnamed_temp_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(errno_error(ec.value()));

  // O_EXCL keeps the file from ever being linked into the directory.
  if (auto unnamed = FileHandle::open(dir, O_TMPFILE | O_RDWR | O_EXCL)) return unnamed;

  std::string pattern = (dir / "zarnith-spill-XXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno));
  FileHandle file(fd);
  if (::unlink(pattern.c_str()) != 0) return fail(errno_error(errno));
  return file;
}

}  // namespace

Result<TempSpillFile> TempSpillFile::create() { return over_file(ZARNITH_TRY(open_unnamed_temp_file())); }

Result<TempSpillFile> TempSpillFile::over_file(FileHandle file) {
  auto store = std::make_unique<FileStore>(FileStore::over_file(std::move(file)));
  std::uint64_t base_length = ZARNITH_TRY(store->len());
  return TempSpillFile(std::move(store), base_length);
}

TempSpillFile::~TempSpillFile() {
  if (!store_) return;
  (void)store_->truncate(base_length_);
  (void)store_->sync();
}

Result<std::uint64_t> TempSpillFile::append_temp_segment(ByteView payload) {
  std::uint64_t end = ZARNITH_TRY(store_->len());
  SegmentWriter writer(*store_, end);
  return writer.append(SegmentType::TempSpill, payload);
}

Status TempSpillFile::read_temp_payload_into(std::uint64_t segment_offset, std::uint64_t payload_offset,
                                             std::span<std::uint8_t> dst) {
  std::uint64_t at;
  if (!checked_add(segment_offset, kSegmentHeaderLen, at) || !checked_add(at, payload_offset, at)) {
    return fail(io_error(IoKind::InvalidInput, "overflow"));
  }
  return store_->read_exact_at(at, dst);
}

}  // namespace zarnith
