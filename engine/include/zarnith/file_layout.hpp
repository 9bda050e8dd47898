// The raw layout of a database file, read without any lock and never written: its length, the file
// header, both superblock slots and which is current, and every segment of the log whose header
// decodes. Damage is reported, not repaired: every part that decodes is shown, every part that does
// not carries its error.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarnith/error.hpp"

namespace zarnith {

struct FileHeaderFields {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

struct SuperblockFields {
  std::uint64_t generation = 0;
  std::uint64_t manifest_offset = 0;
  std::uint32_t manifest_len = 0;
  std::uint64_t checkpoint_offset = 0;
  std::uint32_t checkpoint_len = 0;
  bool operator==(const SuperblockFields&) const = default;
};

struct SegmentSummary {
  std::uint64_t offset = 0;
  std::string_view type;  // the segment type's name
  std::uint64_t payload_len = 0;
  bool crc_ok = false;    // the payload matches its checksum
};

struct FileLayout {
  std::uint64_t file_len = 0;
  Result<FileHeaderFields> header;
  std::array<Result<SuperblockFields>, 2> slots;  // A, B
  Result<SuperblockFields> current;               // the slot an open would use
  // From the log start while headers decode and payloads lie inside the file.
  std::vector<SegmentSummary> segments;
  std::optional<DbError> scan_error;  // what a strict scan of the log reports
};

// Reads the layout of the file at `path`; fails only when the file cannot be read at all.
Result<FileLayout> read_file_layout(const std::filesystem::path& path);

// The length of the file at `path`.
Result<std::uint64_t> read_file_length(const std::filesystem::path& path);

// Nothing when the file at `path` can be opened as an existing database: a readable regular file
// that starts with a database header of a version this engine reads. Otherwise why not, as a text:
// opening without this check would make a new database of an empty file.
std::optional<std::string> why_not_a_database_file(const std::filesystem::path& path);

}  // namespace zarnith
