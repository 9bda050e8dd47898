// InnerDb: the engine database behind one Python handle, file-backed or in memory.
//
// The two kinds are the same engine Database over different stores; what differs is what they
// allow. Compaction exists only for a file, snapshot bytes only in memory, and an in-memory export
// writes its image to the destination as it is. Operations that behave alike on both kinds are the
// engine's own, reached through `engine()`. No Python here: everything runs without the
// interpreter lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "zarnith/database.hpp"

namespace zarnith::py {

// The `recovery` argument of the open methods: none picks auto-truncate for a writable open and
// strict for a read-only one. A word other than "strict" or "auto_truncate" is the ValueError
// message returned.
std::expected<RecoveryMode, std::string> resolve_recovery_mode(bool read_only,
                                                               std::optional<std::string_view> recovery);

class InnerDb {
 public:
  enum class Kind { FileBacked, InMemory };

  static Result<InnerDb> open_file(const std::filesystem::path& path, RecoveryMode mode, bool read_only);
  static Result<InnerDb> open_in_memory();
  static Result<InnerDb> open_snapshot_bytes(Bytes image);
  // Reads the whole snapshot file; later writes stay in memory and never touch it.
  static Result<InnerDb> open_snapshot_file(const std::filesystem::path& path);

  Kind kind() const { return kind_; }
  Database& engine() { return db_; }
  const Database& engine() const { return db_; }

  // The database's path as given at open (":memory:" in memory).
  const std::filesystem::path& path() const { return db_.path(); }
  // Ends the open engine transaction: discards its staged state, or commits it. A commit that fails
  // discards it as well, so the transaction is over either way.
  Status finish_transaction(bool rollback);

  CallResult<Bytes> snapshot_bytes() const;
  CallResult<void> compact_in_place();
  CallResult<void> compact_to(const std::filesystem::path& destination) const;
  CallResult<void> export_snapshot_to_path(const std::filesystem::path& destination);

 private:
  InnerDb(Kind kind, Database db) : kind_(kind), db_(std::move(db)) {}

  Kind kind_;
  Database db_;
};

}  // namespace zarnith::py
