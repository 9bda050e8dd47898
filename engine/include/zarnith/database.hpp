// The engine's database: one file (or in-memory image) with its committed state in memory.
//
// Threads: const members may run on several threads at once while no other member runs; every
// other member runs alone (the binding's reader-writer lock gives exactly this). A database is
// idle or holds one open transaction. Reads and writes work on the current view: the staged state
// while a transaction is open, the committed state otherwise; a read-only follower reads the state
// its writer last published in the shared state cell of their path, and never writes.
//
// Every write outside a transaction, and every commit, is one framed transaction in the log; the
// committed state changes only after the commit reached the file, and is then published to the
// path's other handles. A commit that fails leaves file and state as they were; if the file could
// not be put back, the database refuses every later write until it is reopened. So does a database
// whose compaction in place put the new file under its name but could not open it.
//
// Internals the class refers to are only declared here; the engine's own sources define them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnith/catalog.hpp"
#include "zarnith/error.hpp"
#include "zarnith/maintenance.hpp"
#include "zarnith/query.hpp"
#include "zarnith/row_value.hpp"
#include "zarnith/schema.hpp"
#include "zarnith/stored_row.hpp"

namespace zarnith {

class Catalog;
class SharedCellRef;
class Store;
class WriterRegistryGuard;
struct CatalogRecordWire;
struct CommitFailure;
struct DbState;
struct SegmentPayload;
struct TxnStaging;

enum class RecoveryMode { Strict, AutoTruncate };

// The path of every in-memory database.
inline constexpr std::string_view kMemoryPath = ":memory:";

// A proposed schema version judged against the current one, with the migration it calls for.
struct SchemaPlan {
  SchemaChange change;
  std::vector<MigrationStep> steps;  // at most one
};

class Database {
 public:
  static Result<Database> open_with_options(const std::filesystem::path& path, RecoveryMode mode, bool writable);
  static Result<Database> open_with_store(std::unique_ptr<Store> store, std::filesystem::path path,
                                          RecoveryMode mode);
  static Result<Database> open_in_memory();
  static Result<Database> from_snapshot_bytes(Bytes image);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // The whole file image of an in-memory database (a copy; the database stays usable).
  Result<Bytes> snapshot_bytes() const;
  Result<Bytes> into_snapshot_bytes() &&;

  // Transactions.
  Status begin_transaction();
  Status commit_txn_staging();
  void rollback();
  bool in_transaction() const { return staging_ != nullptr; }

  // Rows. `insert` replaces a stored row with the same primary key; `remove` succeeds when no row
  // has the key.
  Status insert(CollectionId id, RowTree row);
  Status remove(CollectionId id, const ScalarValue& pk);

  // Catalog. Registrations inside a transaction are staged; outside one each is its own
  // transaction. A normal schema version must be judged Safe and rewrites every row of the
  // collection; a forced one is taken as the catalog accepts it and leaves rows at their version.
  Result<CollectionId> register_collection_with_indexes(std::string_view name, std::vector<FieldDef> fields,
                                                        std::vector<IndexDef> indexes, std::string_view primary_field);
  Result<SchemaPlan> plan_schema_version_with_indexes(CollectionId id, const std::vector<FieldDef>& fields,
                                                      const std::vector<IndexDef>& indexes) const;
  Result<std::uint32_t> register_schema_version_with_indexes(CollectionId id, std::vector<FieldDef> fields,
                                                             std::vector<IndexDef> indexes);
  Result<std::uint32_t> register_schema_version_with_indexes_force(CollectionId id, std::vector<FieldDef> fields,
                                                                   std::vector<IndexDef> indexes);
  // Migrations; each runs as its own transaction (refused inside one) and changes nothing on error.
  Status backfill_top_level_field_with_value(CollectionId id, std::string name, RowValue value);
  Status backfill_field_at_path_with_value(CollectionId id, const FieldPath& path, RowValue value);
  Status rebuild_indexes_for_collection(CollectionId id);

  // Maintenance. A checkpoint writes the committed state as one segment and publishes it, so that
  // the next open replays only the log behind it. Compaction writes a new file holding only the
  // committed state (a follower's: the state its writer published), refused while a transaction is
  // open; in place, it atomically replaces this database's file under the path's locks, which it
  // never lets go, and continues on it. Export copies the whole file with a checkpoint at its end
  // (without one when no checkpoint of the state can be written), and writes that checkpoint to
  // this database's file too once the copy is in place (unless the file is open without write
  // access: a plain read-only handle exports without changing its file). A destination is always
  // written under a temporary name beside it and renamed over it, so it holds its old or its new
  // contents.
  Status checkpoint();
  Status compact_in_place();
  CopyResult compact_to(const std::filesystem::path& destination) const;
  CopyResult export_snapshot_to_path(const std::filesystem::path& destination);
  // The same through another file system interface (tests inject failures with it).
  Status compact_in_place_with_fsops(FsOps& fs);
  CopyResult compact_to_with_fsops(FsOps& fs, const std::filesystem::path& destination) const;
  CopyResult export_snapshot_to_path_with_fsops(FsOps& fs, const std::filesystem::path& destination);
  // The length of the file a compaction would write now.
  Result<std::uint64_t> compacted_size() const;

  // Reads on the current view. A missing row is an empty StoredRow, not an error.
  Result<StoredRow> get(CollectionId id, const ScalarValue& pk) const;
  Result<CollectionId> collection_id_named(std::string_view name) const;
  Result<std::vector<std::string>> collection_names() const;
  // All collections, ascending by id; one by id (the schema error UnknownCollection if none).
  Result<std::vector<std::shared_ptr<const CollectionInfo>>> collections() const;
  Result<std::shared_ptr<const CollectionInfo>> collection(CollectionId id) const;
  // The named collection (the schema error UnknownCollectionName if none), in one read of the view.
  Result<std::shared_ptr<const CollectionInfo>> collection_named(std::string_view name) const;
  Result<std::uint64_t> row_count(CollectionId id) const;
  // Calls `visit` with every row in row order (collections by id, the rows of a collection by the
  // key bytes of their primary key), or with the rows of `only`, until it returns false.
  Status for_each_row(std::optional<CollectionId> only,
                      const std::function<bool(CollectionId, const StoredRow&)>& visit) const;
  Result<Catalog> catalog() const;
  // Queries on the view: all result rows, or the plan text.
  Result<std::vector<StoredRow>> query(const Query& query) const;
  // The result rows one at a time, from a snapshot of the view taken now. Unordered rows stream
  // from their source. Given a spill location (only its presence matters), an ordered query sorts
  // externally through a temporary file, ties in primary-key key-byte order; without one it is
  // collected and sorted in memory as by `query`.
  Result<QueryRowIter> query_iter(const Query& query,
                                  const std::optional<std::filesystem::path>& spill_location) const;
  Result<std::string> explain_query(const Query& query) const;
  // The view a read works on: staged, committed, or (followers) the published state, held by the
  // returned pointer for as long as the caller keeps it.
  Result<std::shared_ptr<const DbState>> view() const;

  // Publishes the committed state to the path's shared state cell, if it has one.
  void push_shared_mirror();

  const std::filesystem::path& path() const { return path_; }
  // The length of the database's file (of its image, in memory).
  Result<std::uint64_t> file_length() const;
  std::uint64_t truncated_bytes() const { return truncated_bytes_; }
  const std::optional<std::string>& truncate_reason() const { return truncate_reason_; }
  std::uint16_t format_minor() const { return format_minor_; }
  bool read_only() const { return read_only_; }
  bool is_in_memory() const { return path_ == kMemoryPath; }
  const DbState& committed() const { return *committed_; }
  std::uint64_t seg_start() const { return seg_start_; }
  Store& store() { return *store_; }

 private:
  Database();

  // The state writes change: staged while a transaction is open, committed otherwise.
  DbState& current();
  const DbState& current() const;
  // The view of a read that ends before the call returns: the database's own state, not copied,
  // or the published state of a follower, which `hold` keeps alive meanwhile.
  Result<const DbState*> read_view(std::shared_ptr<const DbState>& hold) const;
  Status check_writable() const;
  // Whether the database's file is open without write access (a plain read-only open).
  bool file_lacks_write_access() const;
  // Refuses every later write when a failed commit left the file changed.
  void refuse_writes_unless_restored(const CommitFailure& failure);
  std::uint64_t next_txn_id();
  // What a write does to the state it changes, in place: the staged state inside a transaction,
  // the committed state outside one. Changing in place keeps a bulk transaction from path-copying
  // the state's maps at every row.
  using StateChange = std::function<Status(DbState&)>;
  // Commits `segments` as transaction `txn_id`, then applies `change` to the committed state and
  // publishes it.
  Status commit_and_publish(std::uint64_t txn_id, std::span<const SegmentPayload> segments,
                            const StateChange& change);
  // One write: inside a transaction appends `segments` to its staging and applies `change` to the
  // staged state; outside one commits `segments` as their own transaction, then applies `change`
  // to the committed state and publishes it.
  Status stage_or_commit(std::vector<SegmentPayload> segments, const StateChange& change);
  Status write_segments(std::uint64_t txn_id, std::span<const SegmentPayload> segments);
  // Applies a catalog record to the staged catalog (inside a transaction) or commits it. A new
  // schema version also refills the indexes it adds, drops or redefines from the current rows.
  Status stage_or_commit_catalog(CatalogRecordWire record);
  Result<std::uint32_t> next_schema_version(CollectionId id) const;
  Status rewrite_collection_rows_at_current_version(CollectionId id);
  // The file image of a new database holding the committed state (a follower's: the published one).
  Result<Bytes> compacted_image() const;
  // Stages, in the open transaction, a row as another state stores it under `key`: its record under
  // the schema version whose fields give the row its form, and the current indexes' entries. The row
  // comes from a consistent state, so it is neither validated nor checked against unique indexes.
  Status stage_stored_row(const std::string& key, const StoredRow& row);
  // Appends a checkpoint segment with this payload to the file and publishes it.
  Status append_checkpoint_to_file(Bytes payload);

  std::filesystem::path path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<TxnStaging> staging_;  // while a transaction is open
  std::unique_ptr<WriterRegistryGuard> writer_guard_;  // writable file opens only
  std::optional<std::string> truncate_reason_;
  std::uint64_t truncated_bytes_ = 0;
  std::unique_ptr<DbState> committed_;  // never null
  std::uint64_t seg_start_ = 0;
  std::uint64_t txn_counter_ = 0;
  std::unique_ptr<SharedCellRef> shared_;  // never null; refers to no cell in memory
  std::uint16_t format_minor_ = 0;
  bool read_only_ = false;
  // Why every write is refused until the database is reopened, if it is.
  enum class WritesRefused {
    No,
    FileNotRestored,         // a failed commit could not put the file back
    CompactedFileNotOpened,  // compaction in place renamed its new file over the path but could not open it
  };
  WritesRefused writes_refused_ = WritesRefused::No;
};

}  // namespace zarnith
