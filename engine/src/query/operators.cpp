#include "query/operators.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <tuple>
#include <variant>

#include "base/file_format.hpp"
#include "query/planner.hpp"
#include "rows/row_paths.hpp"

namespace zarnith {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void append_u64_be(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// The 8 bytes a Float64 sorts by, as a big-endian number: -0.0 as +0.0, then the IEEE bits with
// every bit inverted when the sign is set, else only the sign bit.
std::uint64_t float_sort_bits(double d) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d);
  return (bits & kSignBit) ? ~bits : bits ^ kSignBit;
}

const ScalarValue* scalar_at(const RowTree& row, std::span<const std::string> path) {
  const RowValue* value = find_row_value(row, path);
  return value ? value->scalar() : nullptr;
}

// The scalar at `path` of either kind of row: a tree's is copied, a stored row's decoded.
Result<std::optional<ScalarValue>> read_scalar(const RowTree& row, std::span<const std::string> path) {
  const ScalarValue* value = scalar_at(row, path);
  return value ? std::optional<ScalarValue>(*value) : std::nullopt;
}
Result<std::optional<ScalarValue>> read_scalar(const StoredRow& row, std::span<const std::string> path) {
  return row.scalar_at(path);
}

// The scalars that one evaluation of a predicate reads from one row, each path read once (a range
// is two comparisons on one field).
template <class Row>
class ScalarReads {
 public:
  explicit ScalarReads(const Row& row) : row_(row) {}

  Result<const std::optional<ScalarValue>*> at(const FieldPath& path) {
    for (std::size_t i = 0; i < held_; ++i) {
      if (*paths_[i] == path.segments()) return &values_[i];
    }
    std::optional<ScalarValue> value = ZARNITH_TRY(read_scalar(row_, path.segments()));
    if (held_ == kHeld) {
      overflow_ = std::move(value);
      return &overflow_;
    }
    paths_[held_] = &path.segments();
    values_[held_] = std::move(value);
    return &values_[held_++];
  }

 private:
  static constexpr std::size_t kHeld = 4;
  const Row& row_;
  std::array<const std::vector<std::string>*, kHeld> paths_{};
  std::array<std::optional<ScalarValue>, kHeld> values_;
  std::optional<ScalarValue> overflow_;  // a read past the kHeld paths kept, until the next
  std::size_t held_ = 0;
};

// A comparison holds when the row has a scalar at its path (`value`) that compares as the comparison
// asks.
bool comparison_holds(const std::optional<ScalarValue>& value, const Predicate& comparison) {
  using Kind = Predicate::Kind;
  if (!value) return false;
  const auto order = [&] { return scalar_partial_cmp(*value, comparison.value()); };
  switch (comparison.kind()) {
    case Kind::Eq: return *value == comparison.value();
    case Kind::Lt: return order() < 0;
    case Kind::Lte: return order() <= 0;
    case Kind::Gt: return order() > 0;
    case Kind::Gte: return order() >= 0;
    case Kind::And:
    case Kind::Or: break;  // not comparisons
  }
  return false;
}

}  // namespace

void append_scalar_sort_key_bytes(std::string& out, const ScalarValue& value) {
  out.push_back(static_cast<char>(value.tag()));
  std::visit(Overloaded{
                 [&](bool b) { out.push_back(b ? '\1' : '\0'); },
                 [&](std::int64_t v) { append_u64_be(out, static_cast<std::uint64_t>(v) ^ kSignBit); },
                 [&](std::uint64_t v) { append_u64_be(out, v); },
                 [&](double d) { append_u64_be(out, float_sort_bits(d)); },
                 [&](const std::string& s) { out.append(s); },
                 [&](const Bytes& b) { out.append(reinterpret_cast<const char*>(b.data()), b.size()); },
                 [&](const Uuid& u) { out.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()); },
                 [&](const Timestamp& t) { append_u64_be(out, static_cast<std::uint64_t>(t.micros) ^ kSignBit); },
             },
             value.storage());
}

std::string scalar_sort_key_bytes(const ScalarValue& value) {
  std::string out;
  append_scalar_sort_key_bytes(out, value);
  return out;
}

std::strong_ordering compare_in_sort_key_order(const ScalarValue& a, const ScalarValue& b) {
  if (a.tag() != b.tag()) return static_cast<std::uint8_t>(a.tag()) <=> static_cast<std::uint8_t>(b.tag());
  // Within a variant the key bytes order as the values do, floats apart: they order by their sort
  // bits, which also places NaN and equate -0.0 with +0.0. Every other comparison is total.
  if (const double* x = std::get_if<double>(&a.storage())) {
    return float_sort_bits(*x) <=> float_sort_bits(std::get<double>(b.storage()));
  }
  const std::partial_ordering order = scalar_partial_cmp(a, b);
  return order < 0 ? std::strong_ordering::less : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

namespace {

template <class Row>
Result<bool> predicate_holds(ScalarReads<Row>& reads, const Predicate& predicate) {
  using Kind = Predicate::Kind;
  switch (predicate.kind()) {
    case Kind::And:
      for (const Predicate& item : predicate.items()) {
        if (!ZARNITH_TRY(predicate_holds(reads, item))) return false;
      }
      return true;
    case Kind::Or:
      for (const Predicate& item : predicate.items()) {
        if (ZARNITH_TRY(predicate_holds(reads, item))) return true;
      }
      return false;
    case Kind::Eq:
    case Kind::Lt:
    case Kind::Lte:
    case Kind::Gt:
    case Kind::Gte: return comparison_holds(*ZARNITH_TRY(reads.at(predicate.path())), predicate);
  }
  return false;
}

}  // namespace

bool eval_predicate(const RowTree& row, const Predicate& predicate) {
  ScalarReads<RowTree> reads(row);
  return *predicate_holds(reads, predicate);  // reading a tree never fails
}

Result<bool> row_satisfies(const StoredRow& row, const Predicate& predicate) {
  if (predicate.is_comparison()) return comparison_holds(ZARNITH_TRY(row.scalar_at(predicate.path().segments())), predicate);
  ScalarReads<StoredRow> reads(row);
  return predicate_holds(reads, predicate);
}

// ---- Collected order ----

namespace {

// A row's place in a collected order, as two byte strings compared in turn: for the order value and
// for the tie-break value, the byte 00 followed by its sort key bytes, or the single byte 01 when
// the row has no scalar there, so that a missing value comes after every present one.
struct OrderKey {
  std::string value;
  std::string tie;
};

void append_order_component(std::string& out, const ScalarValue* scalar) {
  if (scalar == nullptr) {
    out.push_back('\1');
    return;
  }
  out.push_back('\0');
  append_scalar_sort_key_bytes(out, *scalar);
}

std::weak_ordering directed(std::weak_ordering order, OrderDirection direction) {
  return direction == OrderDirection::Desc ? 0 <=> order : order;
}

// The order of two order components, compared as append_order_component would write them.
std::strong_ordering compare_order_components(const ScalarValue* a, const ScalarValue* b) {
  if (a == nullptr || b == nullptr) return (a == nullptr) <=> (b == nullptr);
  return compare_in_sort_key_order(*a, *b);
}

std::weak_ordering compare_order_keys(const OrderKey& a, const OrderKey& b, OrderDirection direction) {
  return directed(std::tie(a.value, a.tie) <=> std::tie(b.value, b.tie), direction);
}

std::optional<FieldPath> tie_break_path(const std::optional<std::string>& primary_key) {
  if (!primary_key) return std::nullopt;
  return FieldPath::unchecked({*primary_key});
}

// A scalar's place in sort key order, packed for sorting many rows: `head` orders first (the
// variant tag, or kMissingHead when the row has no scalar), then `number` (the value bytes after
// the tag read as a big-endian number: the whole key of a fixed-width variant, the first 8 bytes,
// zero-padded, of a text, byte string or Uuid). The number orders as those bytes do, so two keys
// that differ there are ordered by it; only keys of variable length that agree in both need their
// bytes compared.
struct PackedSortKey {
  static constexpr std::uint16_t kMissingHead = 0x100;
  std::uint64_t number = 0;
  std::uint16_t head = kMissingHead;

  static PackedSortKey of(const ScalarValue* value) {
    if (value == nullptr) return {};
    auto leading = [](const std::uint8_t* bytes, std::size_t n) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (i < n ? bytes[i] : 0);
      return v;
    };
    const std::uint64_t number = std::visit(
        Overloaded{
            [](bool b) -> std::uint64_t { return b ? 1 : 0; },
            [](std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSignBit; },
            [](std::uint64_t v) { return v; },
            [](double d) { return float_sort_bits(d); },
            [&](const std::string& s) { return leading(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); },
            [&](const Bytes& b) { return leading(b.data(), b.size()); },
            [&](const Uuid& u) { return leading(u.bytes.data(), u.bytes.size()); },
            [](const Timestamp& t) { return static_cast<std::uint64_t>(t.micros) ^ kSignBit; },
        },
        value->storage());
    return {number, static_cast<std::uint16_t>(value->tag())};
  }
  bool needs_bytes() const {
    return head == static_cast<std::uint16_t>(TypeTag::String) || head == static_cast<std::uint16_t>(TypeTag::Bytes) ||
           head == static_cast<std::uint16_t>(TypeTag::Uuid);
  }
};

// The sort key order of two scalars (missing after every present one) given their packed keys. The
// scalars themselves are asked for (`a_value()`, `b_value()`) only where the packed keys agree on a
// key whose bytes must decide.
template <class ValueA, class ValueB>
std::strong_ordering compare_packed(const PackedSortKey& a, const PackedSortKey& b, ValueA&& a_value,
                                    ValueB&& b_value) {
  if (a.head != b.head) return a.head <=> b.head;
  if (a.number != b.number) return a.number <=> b.number;
  if (!a.needs_bytes()) return std::strong_ordering::equal;
  return compare_in_sort_key_order(*a_value(), *b_value());
}

// Rows in a collected order, fed one at a time. With a limit below kTopRowsLimit only the best
// `limit` rows seen so far are kept, in a heap whose top is the worst of them; otherwise every row
// is kept and sorted at the end. Equal rows keep their arrival order (`seq`), so the result is that
// of a stable sort followed by truncation either way.
//
// Reading a row's tie-break value costs as much as reading its order value, so a key's `tie` is
// filled only where it can decide something: for every row the heap keeps, for a row whose order
// value equals that of the worst row kept, and, when every row is kept, for the rows whose order
// values turn out equal. An unfilled `tie` is empty, which leaves such rows in arrival order.
class OrderedRowCollector {
  struct Entry {
    OrderKey key;
    std::optional<ScalarValue> order_value;  // nothing when missing
    std::uint64_t seq = 0;
    StoredRow row;
  };
  struct Before {
    OrderDirection direction;
    bool operator()(const Entry& a, const Entry& b) const {
      std::weak_ordering order = compare_order_keys(a.key, b.key, direction);
      return order < 0 || (order == 0 && a.seq < b.seq);
    }
  };

 public:
  static constexpr std::uint64_t kTopRowsLimit = 1025;

  OrderedRowCollector(OrderBy order, std::optional<FieldPath> tie_break, std::optional<std::uint64_t> limit)
      : order_(std::move(order)), tie_break_(std::move(tie_break)), limit_(limit), before_{order_.direction} {}

  Status add(const StoredRow& row) {
    if (limit_ == 0u) return {};
    std::optional<ScalarValue> value = ZARNITH_TRY(row.scalar_at(order_.path.segments()));
    const ScalarValue* held = value ? &*value : nullptr;
    std::uint64_t seq = next_seq_++;
    bool full = keeps_top_rows() && entries_.size() == *limit_;
    // Most rows come after the worst row kept; they are turned away before any key is built.
    if (full && directed(compare_order_components(held, value_of(entries_.front())), order_.direction) > 0) {
      return {};
    }
    if (!keeps_top_rows()) {
      PackedSortKey key = PackedSortKey::of(held);
      all_.push_back(PackedEntry{key, static_cast<std::size_t>(seq)});
      // Only keys that may need their bytes compared keep the value.
      all_values_.push_back(key.needs_bytes() ? std::move(value) : std::nullopt);
      all_rows_.push_back(row);
      return {};
    }
    Entry& candidate = scratch_;
    candidate.key.value.clear();
    candidate.key.tie.clear();
    append_order_component(candidate.key.value, held);
    candidate.seq = seq;
    ZARNITH_CHECK(fill_tie(candidate.key, row));
    if (full) {
      if (!before_(candidate, entries_.front())) return {};
      std::pop_heap(entries_.begin(), entries_.end(), before_);
      entries_.pop_back();
    }
    candidate.order_value = std::move(value);
    candidate.row = row;
    entries_.push_back(std::move(candidate));
    std::push_heap(entries_.begin(), entries_.end(), before_);
    return {};
  }

  Result<std::vector<StoredRow>> finish() && {
    if (!keeps_top_rows()) return std::move(*this).finish_all();
    std::sort(entries_.begin(), entries_.end(), before_);
    if (limit_ && entries_.size() > *limit_) entries_.resize(*limit_);
    std::vector<StoredRow> rows;
    rows.reserve(entries_.size());
    for (Entry& entry : entries_) rows.push_back(std::move(entry.row));
    return rows;
  }

 private:
  bool keeps_top_rows() const { return limit_ && *limit_ < kTopRowsLimit; }
  static const ScalarValue* value_of(const Entry& entry) {
    return entry.order_value ? &*entry.order_value : nullptr;
  }

  Status fill_tie(OrderKey& key, const StoredRow& row) const {
    if (!tie_break_) return {};
    std::optional<ScalarValue> tie = ZARNITH_TRY(row.scalar_at(tie_break_->segments()));
    append_order_component(key.tie, tie ? &*tie : nullptr);
    return {};
  }

  // Every row kept: sorts small packed entries rather than the rows' keys, and reads a row's
  // tie-break value only where its order value equals its neighbour's in the sorted order.
  struct PackedEntry {
    PackedSortKey key;
    std::size_t seq;  // arrival order, and the row's place in all_rows_ and all_values_
  };

  Result<std::vector<StoredRow>> finish_all() && {
    const OrderDirection direction = order_.direction;
    auto value_at = [this](const PackedEntry& e) { return [this, &e] { return &*all_values_[e.seq]; }; };
    auto before = [&](const PackedEntry& a, const PackedEntry& b) {
      std::weak_ordering order = directed(compare_packed(a.key, b.key, value_at(a), value_at(b)), direction);
      return order < 0 || (order == 0 && a.seq < b.seq);
    };
    std::sort(all_.begin(), all_.end(), before);
    if (tie_break_) {
      struct Tie {
        PackedSortKey key;
        std::optional<ScalarValue> value;
        std::size_t seq;
      };
      std::vector<Tie> ties;
      for (auto first = all_.begin(); first != all_.end();) {
        auto last = std::find_if(first + 1, all_.end(), [&](const PackedEntry& e) {
          return compare_packed(e.key, first->key, value_at(e), value_at(*first)) != 0;
        });
        if (last - first > 1) {
          // The run's entries, ordered by their tie-break values instead.
          ties.clear();
          for (auto entry = first; entry != last; ++entry) {
            std::optional<ScalarValue> tie = ZARNITH_TRY(all_rows_[entry->seq].scalar_at(tie_break_->segments()));
            PackedSortKey key = PackedSortKey::of(tie ? &*tie : nullptr);
            ties.push_back(Tie{key, std::move(tie), entry->seq});
          }
          std::sort(ties.begin(), ties.end(), [&](const Tie& a, const Tie& b) {
            std::weak_ordering order = directed(
                compare_packed(a.key, b.key, [&] { return &*a.value; }, [&] { return &*b.value; }), direction);
            return order < 0 || (order == 0 && a.seq < b.seq);
          });
          for (std::size_t i = 0; i < ties.size(); ++i) first[static_cast<std::ptrdiff_t>(i)].seq = ties[i].seq;
        }
        first = last;
      }
    }
    std::size_t n = all_.size();
    if (limit_ && n > *limit_) n = static_cast<std::size_t>(*limit_);
    std::vector<StoredRow> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) rows.push_back(std::move(all_rows_[all_[i].seq]));
    return rows;
  }

  OrderBy order_;
  std::optional<FieldPath> tie_break_;
  std::optional<std::uint64_t> limit_;
  Before before_;
  std::vector<Entry> entries_;
  Entry scratch_;  // the row being added; its buffers are reused from row to row
  std::vector<PackedEntry> all_;                        // when every row is kept
  std::vector<std::optional<ScalarValue>> all_values_;  // by arrival: order values whose bytes may be compared
  std::vector<StoredRow> all_rows_;                     // by arrival
  std::uint64_t next_seq_ = 0;
};

// A row's order key (see OrderKey) under `order`, with its tie-break component when given.
template <class Row>
Result<OrderKey> order_key_of(const Row& row, const OrderBy& order, const std::optional<FieldPath>& tie_break) {
  OrderKey key;
  std::optional<ScalarValue> value = ZARNITH_TRY(read_scalar(row, order.path.segments()));
  append_order_component(key.value, value ? &*value : nullptr);
  if (tie_break) {
    std::optional<ScalarValue> tie = ZARNITH_TRY(read_scalar(row, tie_break->segments()));
    append_order_component(key.tie, tie ? &*tie : nullptr);
  }
  return key;
}

}  // namespace

std::weak_ordering compare_rows_for_order(const RowTree& a, const RowTree& b, const OrderBy& order,
                                          const std::optional<FieldPath>& tie_break) {
  // Reading a tree never fails.
  return compare_order_keys(*order_key_of(a, order, tie_break), *order_key_of(b, order, tie_break), order.direction);
}

Status apply_order_by_and_limit(std::vector<StoredRow>& rows, const std::optional<OrderBy>& order,
                                std::optional<std::uint64_t> limit, const std::optional<std::string>& primary_key) {
  if (!order) {
    if (limit && rows.size() > *limit) rows.resize(*limit);
    return {};
  }
  OrderedRowCollector collector(*order, tie_break_path(primary_key), limit);
  for (const StoredRow& row : rows) ZARNITH_CHECK(collector.add(row));
  rows = ZARNITH_TRY(std::move(collector).finish());
  return {};
}

// ---- Sources ----

Result<const StoredRow*> row_for_index_pk(const RowMap& latest, CollectionId collection, ByteView pk_key,
                                          std::string_view index_name) {
  const StoredRow* row = latest.find(row_key(collection, pk_key));
  if (row == nullptr) return fail(SchemaError::index_row_missing(std::string(index_name), collection));
  return row;
}

ScanSource::ScanSource(const RowMap& latest, CollectionId collection, std::optional<Predicate> filter)
    : prefix_(collection_row_prefix(collection)),
      position_(latest.lower_bound(prefix_)),
      ahead_(position_),
      filter_(std::move(filter)) {
  for (std::size_t i = 0; i < kPrefetchDistance && ahead_ != RowMap::Iterator(); ++i) {
    ahead_.value().prefetch();
    ++ahead_;
  }
}

void ScanSource::advance() {
  ++position_;
  if (ahead_ == RowMap::Iterator()) return;
  ahead_.value().prefetch();
  ++ahead_;
}

Result<std::optional<SourceRow>> ScanSource::next_row() {
  for (; position_ != RowMap::Iterator() && position_.key().starts_with(prefix_); advance()) {
    const StoredRow& row = position_.value();
    if (filter_ && !ZARNITH_TRY(row_satisfies(row, *filter_))) continue;
    // The snapshot the iterator holds keeps this entry alive after the iterator moves on.
    SourceRow out{pk_key_of_row_key(position_.key()), &row};
    advance();
    return out;
  }
  return std::nullopt;
}

IndexRangeSource::IndexRangeSource(const RowMap& latest, CollectionId collection, std::string index_name,
                                   std::vector<Bytes> pk_keys, std::optional<Predicate> row_test)
    : latest_(latest),
      collection_(collection),
      index_name_(std::move(index_name)),
      pk_keys_(std::move(pk_keys)),
      row_test_(std::move(row_test)) {}

Result<std::optional<SourceRow>> IndexRangeSource::next_row() {
  while (next_ < pk_keys_.size()) {
    const Bytes& pk_key = pk_keys_[next_++];
    const StoredRow* row = ZARNITH_TRY(row_for_index_pk(latest_, collection_, pk_key, index_name_));
    if (row_test_ && !ZARNITH_TRY(row_satisfies(*row, *row_test_))) continue;
    return SourceRow{pk_key, row};
  }
  return std::nullopt;
}

std::unique_ptr<RowSource> index_range_source(const IndexState& indexes, const RowMap& latest,
                                              CollectionId collection, const std::string& index_name,
                                              IndexKind kind, const IndexKeyRange& range,
                                              std::optional<Predicate> row_test) {
  std::vector<Bytes> pk_keys =
      kind == IndexKind::Unique
          ? indexes.unique_range_lookup(collection, index_name, range.lo, range.lo_inclusive, range.hi,
                                        range.hi_inclusive)
          : indexes.non_unique_range_lookup(collection, index_name, range.lo, range.lo_inclusive, range.hi,
                                            range.hi_inclusive);
  return std::make_unique<IndexRangeSource>(latest, collection, index_name, std::move(pk_keys), std::move(row_test));
}

namespace {

// What a row an index proposes must satisfy: the served predicate, since key bytes do not carry the
// value's variant, and the residual.
Predicate index_row_test(const Predicate& served, const std::optional<Predicate>& residual) {
  if (!residual) return served;
  return Predicate::all_of({served, *residual});
}

}  // namespace

std::unique_ptr<RowSource> row_source_for_plan(const IndexState& indexes, const RowMap& latest, const Plan& plan) {
  return std::visit(
      Overloaded{
          [&](const IndexLookupPlan& p) -> std::unique_ptr<RowSource> {
            std::vector<Bytes> pk_keys;
            if (p.kind == IndexKind::NonUnique) {
              pk_keys = indexes.non_unique_lookup(p.collection, p.index_name, p.key);
            } else if (auto pk_key = indexes.unique_lookup(p.collection, p.index_name, p.key)) {
              pk_keys.push_back(std::move(*pk_key));
            }
            return std::make_unique<IndexRangeSource>(latest, p.collection, p.index_name, std::move(pk_keys),
                                                      index_row_test(p.served, p.residual));
          },
          [&](const IndexRangeLookupPlan& p) -> std::unique_ptr<RowSource> {
            return index_range_source(indexes, latest, p.collection, p.index_name, p.kind, p.range,
                                      index_row_test(p.served, p.residual));
          },
          [&](const CollectionScanPlan& p) -> std::unique_ptr<RowSource> {
            return std::make_unique<ScanSource>(latest, p.collection, p.filter);
          },
      },
      plan);
}

Result<std::optional<SourceRow>> LimitOp::next_row() {
  if (remaining_ == 0) return std::nullopt;
  auto next = inner_->next_row();
  if (next && *next) --remaining_;
  return next;
}

// ---- External sort ----

namespace {

DbError spill_truncated() { return QueryError{"external sort spill segment truncated"}; }

// A primary key is one length-prefixed field; a sort key is a tag byte followed by the value's
// bytes, so the key of a text or byte string of the full field length is one byte longer.
constexpr std::uint64_t kMaxSpillPkLen = kMaxFieldBytes;
constexpr std::uint64_t kMaxSpillKeyLen = kMaxFieldBytes + 1;

// A length read back from a run, checked against `max`; the field-length text naming the length
// read becomes the argument of a query error about `what`.
Status check_spill_length(std::uint64_t n, std::uint64_t max, std::string_view what) {
  if (n <= max) return {};
  FormatError limit = FormatError::with_message(FormatError::Kind::InvalidCatalogPayload,
                                                fmt::format("field length {} exceeds maximum {}", n, max));
  return fail(QueryError{fmt::format("external sort spill {}: {}", what, limit.text())});
}

std::span<std::uint8_t> writable_bytes(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

void append_spill_field(Bytes& out, std::string_view field) {
  // Stored rows keep every text and byte string within the 16 MiB field limit, so a sort key (one
  // tag byte more) and a primary key always fit the u32 length.
  append_le(out, static_cast<std::uint32_t>(field.size()));
  append_bytes(out, as_bytes(field));
}

}  // namespace

Result<SortItem> sort_item_for_result(const StoredRow& row, ByteView pk_key, const FieldPath& order_path) {
  std::string pk(reinterpret_cast<const char*>(pk_key.data()), pk_key.size());
  const std::optional<ScalarValue> value = ZARNITH_TRY(row.scalar_at(order_path.segments()));
  if (!value) return SortItem{true, {}, std::move(pk)};
  return SortItem{false, scalar_sort_key_bytes(*value), std::move(pk)};
}

std::weak_ordering compare_sort_items(const SortItem& a, const SortItem& b, OrderDirection direction) {
  return directed(std::tie(a.missing, a.sort_key, a.pk_key) <=> std::tie(b.missing, b.sort_key, b.pk_key), direction);
}

Status flush_sorted_run(TempSpillFile& spill, std::vector<SortItem>& buffer, OrderDirection direction,
                        std::vector<SpillRun>& runs) {
  if (buffer.empty()) return {};
  std::stable_sort(buffer.begin(), buffer.end(), [direction](const SortItem& a, const SortItem& b) {
    return compare_sort_items(a, b, direction) < 0;
  });
  Bytes payload;
  for (const SortItem& item : buffer) {
    payload.push_back(item.missing ? 1 : 0);
    append_spill_field(payload, item.sort_key);
    append_spill_field(payload, item.pk_key);
  }
  std::uint64_t offset = ZARNITH_TRY(spill.append_temp_segment(payload));
  runs.push_back(SpillRun{offset, payload.size(), buffer.size()});
  buffer.clear();
  return {};
}

Status SpillRunCursor::take(TempSpillFile& spill, const SpillRun& run, std::span<std::uint8_t> dst) {
  if (dst.size() > run.payload_len - position_) return fail(spill_truncated());
  if (dst.size() > kSpillReadAhead) {
    ZARNITH_CHECK(spill.read_temp_payload_into(run.offset, position_, dst));
  } else {
    if (position_ < window_start_ || position_ + dst.size() > window_start_ + window_.size()) {
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSpillReadAhead, run.payload_len - position_)));
      window_start_ = position_;
      if (Status read = spill.read_temp_payload_into(run.offset, position_, window_); !read) {
        window_.clear();
        return read;
      }
    }
    std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(position_ - window_start_), dst.size(), dst.begin());
  }
  position_ += dst.size();
  return {};
}

Result<std::optional<SortItem>> read_spill_run_item(TempSpillFile& spill, const SpillRun& run,
                                                    SpillRunCursor& cursor) {
  if (cursor.position_ >= run.payload_len) return std::nullopt;
  SortItem item;
  std::array<std::uint8_t, 5> head;
  ZARNITH_CHECK(cursor.take(spill, run, head));
  item.missing = head[0] != 0;
  std::uint32_t key_len = load_le<std::uint32_t>(head.data() + 1);
  ZARNITH_CHECK(check_spill_length(key_len, kMaxSpillKeyLen, "key"));
  item.sort_key.resize(key_len);
  ZARNITH_CHECK(cursor.take(spill, run, writable_bytes(item.sort_key)));

  std::array<std::uint8_t, 4> pk_len_bytes;
  ZARNITH_CHECK(cursor.take(spill, run, pk_len_bytes));
  std::uint32_t pk_len = load_le<std::uint32_t>(pk_len_bytes.data());
  ZARNITH_CHECK(check_spill_length(pk_len, kMaxSpillPkLen, "pk"));
  item.pk_key.resize(pk_len);
  ZARNITH_CHECK(cursor.take(spill, run, writable_bytes(item.pk_key)));
  return item;
}

Result<std::unique_ptr<ExternalSortSource>> ExternalSortSource::sort(std::unique_ptr<RowSource> input,
                                                                     TempSpillFile spill, const RowMap& latest,
                                                                     CollectionId collection, std::string index_name,
                                                                     const OrderBy& order) {
  std::unique_ptr<ExternalSortSource> source(
      new ExternalSortSource(std::move(spill), latest, collection, std::move(index_name), order.direction));
  ZARNITH_CHECK(source->spill_input(*input, order.path));
  source->cursors_.resize(source->runs_.size());
  for (std::size_t run = 0; run < source->runs_.size(); ++run) ZARNITH_CHECK(source->refill_from(run));
  return source;
}

Status ExternalSortSource::spill_input(RowSource& input, const FieldPath& order_path) {
  std::vector<SortItem> buffer;
  buffer.reserve(kSortRunItems);
  for (;;) {
    std::optional<SourceRow> next = ZARNITH_TRY(input.next_row());
    if (!next) break;
    buffer.push_back(ZARNITH_TRY(sort_item_for_result(*next->row, next->pk_key, order_path)));
    if (buffer.size() == kSortRunItems) ZARNITH_CHECK(flush_sorted_run(spill_, buffer, direction_, runs_));
  }
  return flush_sorted_run(spill_, buffer, direction_, runs_);
}

auto ExternalSortSource::heap_order() const {
  // std's heaps keep the greatest element on top, so "less" here is "later in merge order".
  return [direction = direction_](const HeapItem& a, const HeapItem& b) {
    return compare_sort_items(a.item, b.item, direction) > 0;
  };
}

Status ExternalSortSource::refill_from(std::size_t run) {
  std::optional<SortItem> item = ZARNITH_TRY(read_spill_run_item(spill_, runs_[run], cursors_[run]));
  if (!item) return {};
  heap_.push_back(HeapItem{std::move(*item), run});
  std::push_heap(heap_.begin(), heap_.end(), heap_order());
  return {};
}

Result<std::optional<SourceRow>> ExternalSortSource::next_row() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), heap_order());
  HeapItem first = std::move(heap_.back());
  heap_.pop_back();
  ZARNITH_CHECK(refill_from(first.run));
  current_pk_key_ = std::move(first.item.pk_key);
  const StoredRow* row = ZARNITH_TRY(row_for_index_pk(latest_, collection_, as_bytes(current_pk_key_), index_name_));
  return SourceRow{as_bytes(current_pk_key_), row};
}

// ---- Results ----

QueryRowIter::QueryRowIter() = default;
QueryRowIter::QueryRowIter(QueryRowIter&&) noexcept = default;
QueryRowIter& QueryRowIter::operator=(QueryRowIter&&) noexcept = default;
QueryRowIter::~QueryRowIter() = default;

QueryRowIter QueryRowIter::over_rows(std::vector<StoredRow> rows) {
  QueryRowIter iter;
  iter.rows_ = std::move(rows);
  return iter;
}

QueryRowIter QueryRowIter::over_source(std::unique_ptr<RowSource> source) {
  QueryRowIter iter;
  iter.source_ = std::move(source);
  return iter;
}

Result<StoredRow> QueryRowIter::next() {
  if (!source_) return next_ < rows_.size() ? std::move(rows_[next_++]) : StoredRow();
  std::optional<SourceRow> next = ZARNITH_TRY(source_->next_row());
  if (!next) return StoredRow();
  return *next->row;
}

// ---- Entry points ----

namespace {

// The variant every row of the collection holds at `path`, when the field is declared there with
// the same scalar type in every schema version: rows are written under one of these versions, so
// each holds such a value there unless the field is optional in some version (then
// `always_present` is false).
struct UniformScalarField {
  TypeTag tag;
  bool always_present;
};
using IntegerOrderField = UniformScalarField;  // of an Int64 or a Timestamp field

std::optional<UniformScalarField> uniform_scalar_field(const CollectionInfo& info, const FieldPath& path) {
  std::optional<UniformScalarField> found;
  auto check = [&](const std::vector<FieldDef>& fields) {
    auto def = std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.path == path; });
    if (def == fields.end()) return false;
    bool optional = def->type.tag() == TypeTag::Optional;
    const Type& type = optional ? def->type.inner() : def->type;
    if (!type.is_scalar()) return false;
    if (found && found->tag != type.tag()) return false;
    if (!found) found = UniformScalarField{type.tag(), true};
    found->always_present = found->always_present && !optional;
    return true;
  };
  if (!check(info.fields)) return std::nullopt;
  for (const auto& [version, fields] : info.schemas) {
    if (!check(fields)) return std::nullopt;
  }
  return found;
}

// Whether the index keys alone decide `served`, so that the rows an index walk proposes need not be
// tested against it again: every row holds at its path only values of the one scalar type that
// each of its comparisons compares with, a type whose key bytes identify one value (not Float64,
// whose keys fold -0.0 into +0.0 and whose NaN equals nothing); and a range compares integers, which
// the index walks in value order.
bool index_keys_decide(const CollectionInfo& info, const Predicate& served) {
  const std::span<const Predicate> comparisons =
      served.kind() == Predicate::Kind::And ? std::span(served.items()) : std::span(&served, 1);
  if (comparisons.empty() || !comparisons.front().is_comparison()) return false;
  const FieldPath& path = comparisons.front().path();
  std::optional<UniformScalarField> field = uniform_scalar_field(info, path);
  if (!field || field->tag == TypeTag::Float64) return false;
  const bool integers = field->tag == TypeTag::Int64 || field->tag == TypeTag::Timestamp;
  return std::all_of(comparisons.begin(), comparisons.end(), [&](const Predicate& c) {
    return c.is_comparison() && c.path() == path && c.value().tag() == field->tag &&
           (c.kind() == Predicate::Kind::Eq || integers);
  });
}

struct PlannedQuery {
  Plan plan;
  const CollectionInfo* info;  // borrowed from the catalog planned against
};

Result<PlannedQuery> plan_for(const Catalog& catalog, const Query& query) {
  const CollectionInfo* info = ZARNITH_TRY(catalog.require(query.collection));
  return PlannedQuery{plan_query(query.collection, info->indexes, query), info};
}

// The index a plan reads, or the empty name of a scan.
std::string index_name_of(const Plan& plan) {
  return std::visit(Overloaded{
                        [](const IndexLookupPlan& p) { return p.index_name; },
                        [](const IndexRangeLookupPlan& p) { return p.index_name; },
                        [](const CollectionScanPlan&) { return std::string(); },
                    },
                    plan);
}

// Feeds `sink` the rows an index plan's source would yield, in its order, straight from the index
// walk: no list of primary keys, no source object, no copy of the row map. `sink` returns false to
// stop, or an error that ends the walk. A key without a row is IndexRowMissing, as from the source.
//
// The rows are looked up a batch of keys at a time (RowMap::find_many), so that the cache misses of
// their searches overlap; a batch is then judged in order, so a stop or an error comes where it
// would one key at a time (the rows looked up past it are not looked at). A row is tested against
// the served predicate only where the index keys do not decide it (index_keys_decide).
template <class Sink>
Status for_each_index_plan_row(const CollectionInfo& info, const IndexState& indexes, const RowMap& latest,
                               const Plan& plan, Sink&& sink) {
  constexpr std::size_t kBatch = 32;
  auto run = [&](const auto& p, auto&& walk) -> Status {
    const std::string prefix = collection_row_prefix(p.collection);
    const bool test_served = !index_keys_decide(info, p.served);
    std::string keys;  // the batch's row keys back to back, each ending at its entry of `ends`
    std::array<std::size_t, kBatch> ends;
    std::array<std::string_view, kBatch> views;
    std::array<const StoredRow*, kBatch> rows;
    std::size_t held = 0;
    Status status;
    bool going = true;
    auto judge_batch = [&] {
      for (std::size_t i = 0, start = 0; i < held; start = ends[i++]) {
        views[i] = std::string_view(keys).substr(start, ends[i] - start);
      }
      latest.find_many(std::span(views.data(), held), std::span(rows.data(), held));
      keys.clear();
      for (std::size_t i = 0; i < held; ++i) {
        if (rows[i] != nullptr) rows[i]->prefetch();
      }
      const std::size_t n = std::exchange(held, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const StoredRow* row = rows[i];
        if (row == nullptr) {
          status = fail(SchemaError::index_row_missing(p.index_name, p.collection));
          return going = false;
        }
        // The served predicate first, then the residual: index_row_test's And.
        ScalarReads<StoredRow> reads(*row);
        Result<bool> wanted = test_served ? predicate_holds(reads, p.served) : Result<bool>(true);
        if (wanted && *wanted && p.residual) wanted = predicate_holds(reads, *p.residual);
        if (!wanted) {
          status = fail(std::move(wanted.error()));
          return going = false;
        }
        if (!*wanted) continue;
        Result<bool> taken = sink(*row);
        if (!taken) {
          status = fail(std::move(taken.error()));
          return going = false;
        }
        if (!*taken) return going = false;
      }
      return true;
    };
    walk([&](ByteView pk) {
      if (held == 1 && keys.capacity() < kBatch * keys.size()) keys.reserve(kBatch * keys.size());
      keys.append(prefix);
      keys.append(reinterpret_cast<const char*>(pk.data()), pk.size());
      ends[held++] = keys.size();
      return held < kBatch || judge_batch();
    });
    if (going && held > 0) judge_batch();
    return status;
  };
  if (const auto* p = std::get_if<IndexLookupPlan>(&plan)) {
    return run(*p, [&](auto&& visit) {
      if (p->kind == IndexKind::NonUnique) {
        indexes.visit_non_unique(p->collection, p->index_name, p->key, visit);
      } else {
        indexes.visit_unique(p->collection, p->index_name, p->key, visit);
      }
    });
  }
  const auto& p = std::get<IndexRangeLookupPlan>(plan);
  return run(p, [&](auto&& visit) {
    const IndexKeyRange& r = p.range;
    if (p.kind == IndexKind::Unique) {
      indexes.visit_unique_range(p.collection, p.index_name, r.lo, r.lo_inclusive, r.hi, r.hi_inclusive, visit);
    } else {
      indexes.visit_non_unique_range(p.collection, p.index_name, r.lo, r.lo_inclusive, r.hi, r.hi_inclusive, visit);
    }
  });
}

// The collected result of an index plan, read as for_each_index_plan_row gives its rows.
Result<std::vector<StoredRow>> collect_index_plan_rows(const CollectionInfo& info, const IndexState& indexes,
                                                       const RowMap& latest, const Plan& plan, const Query& query) {
  if (!query.order_by) {
    std::vector<StoredRow> rows;
    if (query.limit == 0u) return rows;
    ZARNITH_CHECK(for_each_index_plan_row(info, indexes, latest, plan, [&](const StoredRow& row) -> Result<bool> {
      rows.push_back(row);
      return !query.limit || rows.size() < *query.limit;
    }));
    return rows;
  }
  OrderedRowCollector collector(*query.order_by, tie_break_path(info.primary_field), query.limit);
  ZARNITH_CHECK(for_each_index_plan_row(info, indexes, latest, plan, [&](const StoredRow& row) -> Result<bool> {
    ZARNITH_CHECK(collector.add(row));
    return true;
  }));
  return std::move(collector).finish();
}

Result<std::vector<StoredRow>> collect_rows(std::unique_ptr<RowSource> source, const Query& query,
                                            const std::optional<std::string>& primary_key) {
  if (!query.order_by) {
    if (query.limit) source = std::make_unique<LimitOp>(std::move(source), *query.limit);
    std::vector<StoredRow> rows;
    while (std::optional<SourceRow> next = ZARNITH_TRY(source->next_row())) rows.push_back(*next->row);
    return rows;
  }
  OrderedRowCollector collector(*query.order_by, tie_break_path(primary_key), query.limit);
  while (std::optional<SourceRow> next = ZARNITH_TRY(source->next_row())) ZARNITH_CHECK(collector.add(*next->row));
  return std::move(collector).finish();
}

}  // namespace

namespace {

std::optional<IntegerOrderField> integer_order_field(const CollectionInfo& info, const FieldPath& path) {
  std::optional<IntegerOrderField> field = uniform_scalar_field(info, path);
  if (!field || (field->tag != TypeTag::Int64 && field->tag != TypeTag::Timestamp)) return std::nullopt;
  return field;
}

std::optional<std::int64_t> integer_value(const ScalarValue& value) {
  if (const auto* v = std::get_if<std::int64_t>(&value.storage())) return *v;
  if (const auto* t = std::get_if<Timestamp>(&value.storage())) return t->micros;
  return std::nullopt;
}

// An ordered scan with a limit below kTopRowsLimit, or a range on the ordered field's own index,
// ordered by a field that an index keeps in value order (an Int64 or Timestamp field): reads the
// index from the first value in the order on and stops at the first value past the rows it needs,
// or past the range's far bound, instead of visiting every row. Each row is judged by the query's
// whole predicate, as a scan judges it. Rows with equal values are ordered among themselves by
// compare_rows_for_order, so the result is the collected order of a full sort. Nothing when the
// index cannot serve the query this way; then the caller runs the plan as usual. Where rows may
// lack the field, they come first descending (so the index cannot serve) and last ascending (so it
// serves only when it finds enough rows with the field). Like every index plan, it takes the index
// to hold every row with a value. Fails only where reading a row does.
Result<std::optional<std::vector<StoredRow>>> top_rows_through_index(const CollectionInfo& info,
                                                                     const IndexState& indexes, const RowMap& latest,
                                                                     const Plan& plan, const Query& query) {
  const auto* scan = std::get_if<CollectionScanPlan>(&plan);
  const auto* range = std::get_if<IndexRangeLookupPlan>(&plan);
  if ((scan == nullptr && range == nullptr) || !query.order_by || !query.limit ||
      *query.limit >= OrderedRowCollector::kTopRowsLimit || !info.primary_field) {
    return std::nullopt;
  }
  const OrderBy& order = *query.order_by;
  const std::uint64_t limit = *query.limit;
  if (limit == 0) return std::vector<StoredRow>{};
  auto index = std::find_if(info.indexes.begin(), info.indexes.end(),
                            [&](const IndexDef& def) { return def.path == order.path; });
  if (index == info.indexes.end() || (range != nullptr && range->index_name != index->name)) return std::nullopt;
  std::optional<IntegerOrderField> field = integer_order_field(info, order.path);
  const bool descending = order.direction == OrderDirection::Desc;
  if (!field || (descending && !field->always_present)) return std::nullopt;
  const CollectionId collection = scan ? scan->collection : range->collection;
  const std::optional<Predicate>& filter = scan ? scan->filter : query.predicate;
  // The range's bounds, where they are values of the field's own type: the walk starts at the near
  // one, and no value past the far one satisfies the range. (A bound of another type is left to the
  // predicate, which judges every row.)
  const auto bound_value = [&](const std::optional<ScalarValue>& bound) -> std::optional<std::int64_t> {
    if (!bound || bound->tag() != field->tag) return std::nullopt;
    return integer_value(*bound);
  };
  std::optional<std::int64_t> near_bound;
  std::optional<std::int64_t> far_bound;
  bool far_inclusive = true;
  if (range != nullptr) {
    near_bound = bound_value(descending ? range->range.hi : range->range.lo);
    far_bound = bound_value(descending ? range->range.lo : range->range.hi);
    far_inclusive = descending ? range->range.lo_inclusive : range->range.hi_inclusive;
  }
  const auto past_far_bound = [&](std::int64_t value) {
    if (!far_bound) return false;
    if (value == *far_bound) return !far_inclusive;
    return descending ? value < *far_bound : value > *far_bound;
  };

  const std::optional<FieldPath> tie_break = tie_break_path(info.primary_field);
  std::vector<StoredRow> rows;
  std::vector<StoredRow> group;  // rows of one value, in index order
  std::int64_t group_value = 0;
  const auto flush_group = [&]() -> Status {
    if (group.size() > 1) {
      std::vector<std::pair<OrderKey, StoredRow>> keyed;
      for (StoredRow& row : group) keyed.emplace_back(ZARNITH_TRY(order_key_of(row, order, tie_break)), std::move(row));
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return compare_order_keys(a.first, b.first, order.direction) < 0;
      });
      for (auto& [row_order, row] : keyed) rows.push_back(std::move(row));
    } else {
      std::move(group.begin(), group.end(), std::back_inserter(rows));
    }
    group.clear();
    return {};
  };
  std::string key = collection_row_prefix(collection);
  const std::size_t prefix_length = key.size();
  bool consistent = true;
  Status read;
  const auto visit = [&](std::int64_t value, ByteView pk) -> Result<bool> {
    if (!group.empty() && value != group_value) {
      ZARNITH_CHECK(flush_group());
      if (rows.size() >= limit) return false;
    }
    if (past_far_bound(value)) return false;
    key.resize(prefix_length);
    key.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    const StoredRow* row = latest.find(key);
    std::optional<ScalarValue> held;
    if (row) held = ZARNITH_TRY(row->scalar_at(order.path.segments()));
    // The index and the rows agree in every consistent state; should they not, the plan's own
    // source decides.
    if (!held || held->tag() != field->tag || integer_value(*held) != value) {
      consistent = false;
      return false;
    }
    if (filter && !ZARNITH_TRY(row_satisfies(*row, *filter))) return true;
    group_value = value;
    group.push_back(*row);
    return true;
  };
  bool walked = indexes.visit_integer_keys_in_order(
      collection, index->name, index->kind, descending, near_bound, [&](std::int64_t value, ByteView pk) {
        Result<bool> going = visit(value, pk);
        if (going) return *going;
        read = fail(std::move(going.error()));
        return false;
      });
  ZARNITH_CHECK(read);
  if (!walked || !consistent) return std::nullopt;
  ZARNITH_CHECK(flush_group());
  // An index read to its end without the rows needed: rows without the field may follow, and a
  // unique index that a schema version found violated is left empty until it is rebuilt. The
  // plan's own source answers.
  if (rows.size() < limit) return std::nullopt;
  rows.resize(limit);
  return rows;
}

}  // namespace

Result<std::vector<StoredRow>> execute_query(const Catalog& catalog, const IndexState& indexes,
                                             const RowMap& latest, const Query& query) {
  ZARNITH_CHECK(check_query_limit(query));
  const CollectionInfo* info = ZARNITH_TRY(catalog.require(query.collection));
  Plan plan = plan_query(query.collection, info->indexes, query);
  if (auto rows = ZARNITH_TRY(top_rows_through_index(*info, indexes, latest, plan, query))) return std::move(*rows);
  if (!std::holds_alternative<CollectionScanPlan>(plan)) {
    return collect_index_plan_rows(*info, indexes, latest, plan, query);
  }
  return collect_rows(row_source_for_plan(indexes, latest, plan), query, info->primary_field);
}

Result<QueryRowIter> execute_query_iter(const Catalog& catalog, const IndexState& indexes, const RowMap& latest,
                                        const Query& query) {
  return execute_query_iter_with_spill_path(catalog, indexes, latest, query, std::nullopt);
}

Result<QueryRowIter> execute_query_iter_with_spill_path(const Catalog& catalog, const IndexState& indexes,
                                                        const RowMap& latest, const Query& query,
                                                        const std::optional<std::filesystem::path>& spill_location) {
  if (query.order_by && !spill_location) {
    return QueryRowIter::over_rows(ZARNITH_TRY(execute_query(catalog, indexes, latest, query)));
  }
  PlannedQuery planned = ZARNITH_TRY(plan_for(catalog, query));
  // An index plan's rows are collected in one walk of the index, their lookups in batches, which
  // costs far less per row than pulling them one at a time; they are only references to shared
  // rows, and as many as the index proposes. A scan streams, so that its memory stays flat.
  if (!query.order_by && !std::holds_alternative<CollectionScanPlan>(planned.plan)) {
    return QueryRowIter::over_rows(
        ZARNITH_TRY(collect_index_plan_rows(*planned.info, indexes, latest, planned.plan, query)));
  }
  std::unique_ptr<RowSource> source = row_source_for_plan(indexes, latest, planned.plan);
  if (query.order_by) {
    TempSpillFile spill = ZARNITH_TRY(TempSpillFile::create());
    source = ZARNITH_TRY(ExternalSortSource::sort(std::move(source), std::move(spill), latest, query.collection,
                                                  index_name_of(planned.plan), *query.order_by));
  }
  if (query.limit) source = std::make_unique<LimitOp>(std::move(source), *query.limit);
  return QueryRowIter::over_source(std::move(source));
}

Result<QueryRowIter> execute_query_iter_owned(const SharedStatePtr& state, const Query& query,
                                              const std::optional<std::filesystem::path>& spill_location) {
  ZARNITH_CHECK(check_query_limit(query));
  const DbState& view = state->state;
  return execute_query_iter_with_spill_path(view.catalog, view.indexes, view.latest, query, spill_location);
}

}  // namespace zarnith
