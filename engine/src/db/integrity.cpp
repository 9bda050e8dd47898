#include "zarnith/integrity.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "rows/row_paths.hpp"
#include "rows/row_plan.hpp"
#include "rows/state.hpp"
#include "rows/validation.hpp"
#include "zarnith/row_json.hpp"

namespace zarnith {
namespace {

// Identifies one index in the index state: an index is keyed by its name and kind, as the state
// keeps unique and non-unique indexes apart.
using IndexId = std::tuple<CollectionId, std::string, IndexKind>;
using IndexContents = std::map<IndexId, std::vector<std::pair<Bytes, Bytes>>>;

// Finds the problems of one state, in this order: per row in row-map order, then the backfills per
// collection and field, then per index. A checker is used once.
class Checker {
 public:
  explicit Checker(const DbState& state) : state_(state) {}

  std::vector<std::string> run() && {
    check_rows();
    report_backfills();
    IndexState rebuilt = rebuilt_.finish();
    if (!(rebuilt == state_.indexes)) compare_indexes(contents_of(state_.indexes), contents_of(rebuilt));
    return std::move(problems_);
  }

 private:
  // Each index's (key, primary key) pairs, in the state's composite-key order, so that two indexes
  // hold the same pairs exactly when their lists are equal.
  static IndexContents contents_of(const IndexState& indexes) {
    IndexContents out;
    for (auto& e : indexes.entries_for_checkpoint()) {
      out[{e.collection_id, std::move(e.index_name), e.kind}].emplace_back(std::move(e.key), std::move(e.pk_key));
    }
    return out;
  }

  std::string collection_label(CollectionId id) const {
    const CollectionInfo* info = state_.catalog.get(id);
    return info ? fmt::format("collection {}", debug_quote(info->name)) : fmt::format("collection id {}", id);
  }

  static std::string index_label(const std::string& name, IndexKind kind) {
    return fmt::format("{}index {}", kind == IndexKind::Unique ? "unique " : "", debug_quote(name));
  }

  // The rows of one collection are contiguous in the row map, so each collection is resolved once.
  void check_rows() {
    std::optional<CollectionId> current;
    std::optional<KeyedCollection> collection;
    for (const auto [key, row] : state_.latest) {
      CollectionId id = collection_of_row_key(key);
      if (id != current) {
        current = id;
        auto keyed = keyed_collection(state_.catalog, id);
        if (keyed) {
          collection = std::move(*keyed);
        } else {
          collection.reset();
          problems_.push_back(fmt::format("{} holds rows: {}", collection_label(id), keyed.error().display()));
        }
      }
      if (!collection) continue;
      Result<RowTree> tree = row.tree();
      if (tree) {
        check_row(*collection, pk_key_of_row_key(key), *tree);
      } else {
        problems_.push_back(fmt::format("{} row {}: {}", collection_label(id), key_bytes_label(pk_key_of_row_key(key)),
                                        tree.error().display()));
      }
    }
  }

  void check_row(const KeyedCollection& collection, ByteView pk_key, const RowTree& row) {
    const CollectionInfo& info = *collection.info;
    auto where = [&] {
      return fmt::format("{} row {}", collection_label(info.id), row_label(collection, pk_key, row));
    };
    if (auto valid = validate_row(collection, row); !valid) {
      problems_.push_back(fmt::format("{}: {}", where(), valid.error().display()));
    }
    for (auto& entry : index_entries_for_row(info.id, pk_key, info.indexes, row, false)) {
      IndexId index{info.id, entry.index_name, entry.kind};
      if (auto applied = rebuilt_.apply(std::move(entry)); !applied) {
        const auto& [id, name, kind] = index;
        problems_.push_back(fmt::format("{}: {}: {}", where(), index_label(name, kind), applied.error().display()));
        unbuildable_.insert(std::move(index));
      }
    }
  }

  // The row's primary key as JSON text, or its key bytes in hex when the row has none.
  static std::string row_label(const KeyedCollection& collection, ByteView pk_key, const RowTree& row) {
    auto pk = row.find(collection.pk_name());
    if (pk != row.end() && pk->second.scalar()) return json_text(scalar_to_json(*pk->second.scalar()));
    return key_bytes_label(pk_key);
  }
  static std::string key_bytes_label(ByteView pk_key) { return fmt::format("with key bytes {:02x}", fmt::join(pk_key, "")); }

  // What insert checks of a row, except that required fields the row lacks are counted for a
  // backfill and the rest is validated as if they were optional.
  Status validate_row(const KeyedCollection& collection, const RowTree& row) {
    const CollectionInfo& info = *collection.info;
    const std::string& pk_name = collection.pk_name();
    auto pk = row.find(pk_name);
    if (pk == row.end()) return fail(SchemaError::named(SchemaError::Kind::RowMissingPrimary, pk_name));
    const std::string pk_path[] = {pk_name};
    ZARNITH_CHECK(validate_value(pk_path, collection.pk_def->type, collection.pk_def->constraints, pk->second));
    if (const ScalarValue* key = pk->second.scalar()) ZARNITH_CHECK(ensure_pk_scalar_finite(*key));

    std::vector<FieldDef> once_backfilled;
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      const FieldDef& def = info.fields[i];
      if (def.type.tag() == TypeTag::Optional || find_row_value(row, def.path.segments())) continue;
      if (once_backfilled.empty()) once_backfilled = info.fields;
      once_backfilled[i].type = Type::optional(def.type);
      ++backfills_[{info.id, i}];
    }
    std::span<const FieldDef> fields = once_backfilled.empty() ? info.fields : once_backfilled;
    return validate_row_fields(fields, pk_name, row);
  }

  void report_backfills() {
    for (const auto& [where, rows] : backfills_) {
      const auto& [id, field_index] = where;
      const FieldDef& def = state_.catalog.get(id)->fields[field_index];
      problems_.push_back(fmt::format("{}: {} row{} need{} a backfill of required field {}", collection_label(id), rows,
                                      rows == 1 ? "" : "s", rows == 1 ? "s" : "", debug_quote(def.path.dotted())));
    }
  }

  bool is_declared(const IndexId& index) const {
    const auto& [id, name, kind] = index;
    const CollectionInfo* info = state_.catalog.get(id);
    if (!info) return false;
    return std::any_of(info->indexes.begin(), info->indexes.end(),
                       [&](const IndexDef& d) { return d.name == name && d.kind == kind; });
  }

  void compare_indexes(const IndexContents& replayed, const IndexContents& rebuilt) {
    std::set<IndexId> indexes;
    for (const auto& [index, _] : replayed) indexes.insert(index);
    for (const auto& [index, _] : rebuilt) indexes.insert(index);
    static const std::vector<std::pair<Bytes, Bytes>> kEmpty;
    auto contents = [](const IndexContents& all, const IndexId& index) -> const auto& {
      auto it = all.find(index);
      return it == all.end() ? kEmpty : it->second;
    };
    for (const auto& index : indexes) {
      if (unbuildable_.contains(index) || contents(replayed, index) == contents(rebuilt, index)) continue;
      const auto& [id, name, kind] = index;
      if (is_declared(index)) {
        problems_.push_back(
            fmt::format("{}: {} does not match its rows", collection_label(id), index_label(name, kind)));
      } else {
        problems_.push_back(fmt::format("{}: the index state holds entries of an undeclared {}", collection_label(id),
                                        index_label(name, kind)));
      }
    }
  }

  const DbState& state_;
  IndexState::Builder rebuilt_;
  std::set<IndexId> unbuildable_;  // indexes whose rebuild failed; their failure is already reported
  std::map<std::pair<CollectionId, std::size_t>, std::uint64_t> backfills_;  // (collection, field) -> rows
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> check_integrity(const Database& db) { return Checker(db.committed()).run(); }

}  // namespace zarnith
