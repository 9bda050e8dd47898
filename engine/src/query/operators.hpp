// Query execution: runs a plan against one view (catalog, index state, row map) and hands the
// result back either collected into a list or as an iterator over row sources.
//
// Sources. A RowSource yields the rows of one collection one at a time, each with its primary-key
// key bytes. Every source holds its own snapshot of the row map (an O(1) copy), so it never refers
// into the view it was built from: over a borrowed view and over a held published state alike it
// sees the rows as they were when it was built, and it takes no lock while it runs. Index lookups
// run when a source is built; rows are fetched, and residuals tested, as the source is read. A scan
// walks the collection's key prefix of the row map only, so it yields rows in primary-key key-byte
// order.
//
// Order. An order compares the scalar at the order path by its sort key bytes (below); a row with
// no scalar there (missing, Null, List, Object) comes after every row with one when ascending and
// before them when descending. The collected result breaks ties by the value of the primary key and
// is otherwise stable; the external sort breaks them by the primary key's key bytes, which for
// numeric keys is not numeric order (Int64 256 is 00 01 ..., before 1, 01 00 ...).
//
// Limits. A limit above kMaxQueryLimit is refused by execute_query (and so by an ordered iterator
// without a spill location, which hands over to it) and by execute_query_iter_owned; the other
// iterator paths over a borrowed view take any limit.
//
// Sort key bytes: the variant tag byte, then (compared as unsigned bytes, they order as the values):
//   Bool               00 or 01
//   Int64, Timestamp   the value with its sign bit inverted, 8 bytes big-endian
//   Uint64             the value, 8 bytes big-endian
//   Float64            the IEEE bits, -0.0 as +0.0; all 64 bits inverted when the sign bit is set,
//                      else only the sign bit; 8 bytes big-endian
//   String, Bytes      the raw bytes, no length and no terminator
//   Uuid               the 16 bytes
//
// External sort. An ordered query with a spill location reads its whole source, cuts it into runs
// of kSortRunItems items, sorts each run and appends it to a TempSpillFile as one segment, then
// merges the runs through a heap holding one item per run. The merged items carry keys only; each
// row is fetched from the source's snapshot as it is returned. A run payload is its items back to
// back, each (little-endian):
//   0      missing   u8: 1 when the row has no scalar at the order path (the key is then empty), else 0
//   1      k         u32, length of the sort key
//   5      key       k bytes of sort key
//   5+k    m         u32, length of the primary-key key bytes
//   9+k    pk        m bytes of primary-key key bytes
// The collection is not stored: one sort covers one collection. A run item is valid when every
// length stays within the run payload, the sort key's value bytes (k less its tag byte) are within
// the field limit and m is within the field limit.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/state.hpp"
#include "query/plan.hpp"
#include "rows/index.hpp"
#include "rows/state.hpp"
#include "storage/spill.hpp"
#include "zarnith/query.hpp"

namespace zarnith {

// Items per sorted run: what the external sort holds in memory besides one item per run.
inline constexpr std::size_t kSortRunItems = 2048;
// Bytes of a run read at a time while merging.
inline constexpr std::size_t kSpillReadAhead = 4096;

// Appends the sort key bytes of `value` to `out`.
void append_scalar_sort_key_bytes(std::string& out, const ScalarValue& value);
std::string scalar_sort_key_bytes(const ScalarValue& value);
// How the sort key bytes of `a` and `b` compare, found without building them.
std::strong_ordering compare_in_sort_key_order(const ScalarValue& a, const ScalarValue& b);

// Whether `row` satisfies `predicate`. Comparisons take the scalar at their path; a missing, Null or
// composite value satisfies none of them, and neither does a value of another variant or a NaN.
// An empty And holds; an empty Or does not.
bool eval_predicate(const RowTree& row, const Predicate& predicate);
// The same for a stored row, which fails only where reading the row does.
Result<bool> row_satisfies(const StoredRow& row, const Predicate& predicate);

// The collected order of two rows (see Order above), ties broken by the scalar at `tie_break`.
std::weak_ordering compare_rows_for_order(const RowTree& a, const RowTree& b, const OrderBy& order,
                                          const std::optional<FieldPath>& tie_break);

// Orders `rows` by `order` (ties broken by the primary-key field `primary_key`, when given; else
// kept in their order) and keeps the first `limit` of them; without an order only truncates. The
// result is that of a stable sort followed by truncation; a limit below 1025 selects the first
// rows without ordering the rest.
Status apply_order_by_and_limit(std::vector<StoredRow>& rows, const std::optional<OrderBy>& order,
                                std::optional<std::uint64_t> limit, const std::optional<std::string>& primary_key);

// One row of a source's collection, lent by the source until its next step or its end; a consumer
// that keeps the row copies `*row`, which shares it.
struct SourceRow {
  ByteView pk_key;  // canonical key bytes of the primary key
  const StoredRow* row;
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The next row, nothing at the end, or the error that ends this step (the source may then be
  // dropped).
  virtual Result<std::optional<SourceRow>> next_row() = 0;
};

// The stored row with primary-key key bytes `pk_key`, borrowed from `latest`, or IndexRowMissing
// naming `index_name` (empty for a scan) when there is none.
Result<const StoredRow*> row_for_index_pk(const RowMap& latest, CollectionId collection, ByteView pk_key,
                                              std::string_view index_name);

// The rows of one collection that satisfy `filter`, in primary-key key-byte order.
class ScanSource final : public RowSource {
 public:
  ScanSource(const RowMap& latest, CollectionId collection, std::optional<Predicate> filter);
  Result<std::optional<SourceRow>> next_row() override;

 private:
  // Reading a row starts with a cache miss on its block, which lies apart from the map's leaves; a
  // scan is bound by those misses. The block is requested kPrefetchDistance entries ahead, so that
  // the misses overlap.
  static constexpr std::size_t kPrefetchDistance = 16;
  void advance();

  std::string prefix_;
  RowMap::Iterator position_;  // holds the snapshot it walks
  RowMap::Iterator ahead_;     // kPrefetchDistance entries past position_, or the end of the map
  std::optional<Predicate> filter_;
};

// The rows under a list of primary keys found by an index lookup, in list order, that satisfy
// `row_test`. Serves every index plan: equality on either kind of index (at most one key for a
// unique one) and ranges.
class IndexRangeSource final : public RowSource {
 public:
  IndexRangeSource(const RowMap& latest, CollectionId collection, std::string index_name,
                   std::vector<Bytes> pk_keys, std::optional<Predicate> row_test);
  Result<std::optional<SourceRow>> next_row() override;

 private:
  RowMap latest_;
  CollectionId collection_;
  std::string index_name_;
  std::vector<Bytes> pk_keys_;
  std::size_t next_ = 0;
  std::optional<Predicate> row_test_;
};

// Runs the range lookup of an index of kind `kind` and serves the rows of its primary keys that
// satisfy `row_test`.
std::unique_ptr<RowSource> index_range_source(const IndexState& indexes, const RowMap& latest,
                                              CollectionId collection, const std::string& index_name,
                                              IndexKind kind, const IndexKeyRange& range,
                                              std::optional<Predicate> row_test);

// The source a plan reads, without its limit and order.
std::unique_ptr<RowSource> row_source_for_plan(const IndexState& indexes, const RowMap& latest, const Plan& plan);

// The first `limit` rows of its inner source; stops asking the inner source once they are passed
// on. Errors pass through and are not counted.
class LimitOp final : public RowSource {
 public:
  LimitOp(std::unique_ptr<RowSource> inner, std::uint64_t limit) : inner_(std::move(inner)), remaining_(limit) {}
  Result<std::optional<SourceRow>> next_row() override;

 private:
  std::unique_ptr<RowSource> inner_;
  std::uint64_t remaining_;
};

// One item of a sorted run.
struct SortItem {
  bool missing = false;   // the row has no scalar at the order path
  std::string sort_key;   // its sort key bytes; empty when missing
  std::string pk_key;

  bool operator==(const SortItem&) const = default;
};

// Where a run lies in the spill file.
struct SpillRun {
  std::uint64_t offset = 0;       // of its segment header
  std::uint64_t payload_len = 0;
  std::size_t items = 0;
};

// How far a run has been read. It reads the run a block at a time, so that decoding an item costs
// no page-cache lookup per field; the block held is at most kSpillReadAhead bytes.
class SpillRunCursor {
 private:
  friend Result<std::optional<SortItem>> read_spill_run_item(TempSpillFile&, const SpillRun&, SpillRunCursor&);
  // Fills `dst` from the run at the cursor and advances past it; a read beyond the run payload is
  // "external sort spill segment truncated" and leaves the cursor where it was.
  Status take(TempSpillFile& spill, const SpillRun& run, std::span<std::uint8_t> dst);

  std::uint64_t position_ = 0;  // within the run payload
  std::uint64_t window_start_ = 0;
  Bytes window_;  // run payload bytes from window_start_ on
};

// The run item of a row: the sort key bytes of its scalar at `order_path`, or the missing flag.
Result<SortItem> sort_item_for_result(const StoredRow& row, ByteView pk_key, const FieldPath& order_path);

// Run order, and merge order: items with a value before those without, then by sort key, then by
// primary-key key bytes; all reversed for Desc.
std::weak_ordering compare_sort_items(const SortItem& a, const SortItem& b, OrderDirection direction);

// Sorts `buffer` in run order, appends it to `spill` as one run recorded in `runs`, and empties it.
// An empty buffer writes nothing.
Status flush_sorted_run(TempSpillFile& spill, std::vector<SortItem>& buffer, OrderDirection direction,
                        std::vector<SpillRun>& runs);

// The run's item at `cursor`, advancing it; nothing once the run is exhausted. A malformed item is
// a query error: "external sort spill segment truncated", "external sort spill key: {}",
// "external sort spill pk: {}".
Result<std::optional<SortItem>> read_spill_run_item(TempSpillFile& spill, const SpillRun& run, SpillRunCursor& cursor);

// The rows of an inner source in sort order, merged from spilled runs.
class ExternalSortSource final : public RowSource {
 public:
  // Reads `input` to its end, spilling it into `spill` in runs of kSortRunItems, and opens the
  // merge. Rows are fetched from `latest` (a missing one is IndexRowMissing naming `index_name`).
  static Result<std::unique_ptr<ExternalSortSource>> sort(std::unique_ptr<RowSource> input, TempSpillFile spill,
                                                          const RowMap& latest, CollectionId collection,
                                                          std::string index_name, const OrderBy& order);
  Result<std::optional<SourceRow>> next_row() override;

  const std::vector<SpillRun>& runs() const { return runs_; }

 private:
  struct HeapItem {
    SortItem item;
    std::size_t run;
  };

  ExternalSortSource(TempSpillFile spill, const RowMap& latest, CollectionId collection, std::string index_name,
                     OrderDirection direction)
      : spill_(std::move(spill)),
        latest_(latest),
        collection_(collection),
        index_name_(std::move(index_name)),
        direction_(direction) {}
  Status spill_input(RowSource& input, const FieldPath& order_path);
  // Reads the next item of run `run` into the heap, if it has one.
  Status refill_from(std::size_t run);
  auto heap_order() const;

  TempSpillFile spill_;
  RowMap latest_;
  CollectionId collection_;
  std::string index_name_;
  OrderDirection direction_;
  std::vector<SpillRun> runs_;
  std::vector<SpillRunCursor> cursors_;
  std::vector<HeapItem> heap_;  // a binary heap whose top is the next item in merge order
  std::string current_pk_key_;  // of the row last returned
};

// Every result row, ordered and truncated. Fails with the limit error above kMaxQueryLimit, then
// UnknownCollection.
Result<std::vector<StoredRow>> execute_query(const Catalog& catalog, const IndexState& indexes,
                                                 const RowMap& latest, const Query& query);

// Without an order, streams a scan's source, or iterates over the rows an index plan collects in
// one walk of its index; with an order, runs execute_query (and its limit check) and iterates over
// its list.
Result<QueryRowIter> execute_query_iter(const Catalog& catalog, const IndexState& indexes, const RowMap& latest,
                                        const Query& query);

// As execute_query_iter, except that an ordered query with a spill location sorts externally. Only
// the presence of the location matters: the spill file always goes to the system's temporary
// directory.
Result<QueryRowIter> execute_query_iter_with_spill_path(const Catalog& catalog, const IndexState& indexes,
                                                        const RowMap& latest, const Query& query,
                                                        const std::optional<std::filesystem::path>& spill_location);

// As execute_query_iter_with_spill_path over a published state, always checking the limit. The
// iterator sees the state as it is now, whatever is published later.
Result<QueryRowIter> execute_query_iter_owned(const SharedStatePtr& state, const Query& query,
                                              const std::optional<std::filesystem::path>& spill_location);

}  // namespace zarnith
