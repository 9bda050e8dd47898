// Reads: the view, one row by primary key, the catalog's collections, rows in row order.
#include "base/utf8.hpp"
#include "catalog/state.hpp"
#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/txn_staging.hpp"
#include "query/operators.hpp"
#include "query/planner.hpp"
#include "rows/row_plan.hpp"
#include "zarnith/database.hpp"

namespace zarnith {

// For a writable handle the view is a fresh copy of the current state; for a read-only handle it
// is the state last published in the shared cell, returned through an aliasing pointer that keeps
// the published snapshot alive as long as the view is held.
Result<std::shared_ptr<const DbState>> Database::view() const {
  if (!read_only_) return std::make_shared<const DbState>(current());
  // A read-only handle whose shared cell is empty has nothing to load, so the call fails here
  // instead of dereferencing it.
  if (!*shared_) return fail(io_error(IoKind::Other, "read-only attached handle missing shared state"));
  SharedStatePtr published = (*shared_)->load();
  return std::shared_ptr<const DbState>(published, &published->state);
}

// Writable handles read their own state without copying; read-only handles load a snapshot into
// `hold`, and the returned pointer is valid only while `hold` lives, which is why every caller
// declares it first.
Result<const DbState*> Database::read_view(std::shared_ptr<const DbState>& hold) const {
  if (!read_only_) return &current();
  hold = ZARNITH_TRY(view());
  return hold.get();
}

Result<StoredRow> Database::get(CollectionId id, const ScalarValue& pk) const {
  std::shared_ptr<const DbState> hold;
  const DbState* state = ZARNITH_TRY(read_view(hold));
  const CollectionInfo* info = ZARNITH_TRY(state->catalog.require(id));
  const FieldDef* pk_def = primary_key_def(*info);
  if (pk_def == nullptr) return fail(keyed_collection(state->catalog, id).error());  // the error saying why
  // Only the value tags are compared: an integer key against a string primary key fails with
  // PrimaryKeyTypeMismatch before any lookup.
  if (pk.tag() != pk_def->type.tag()) {
    return fail(SchemaError::with_id(SchemaError::Kind::PrimaryKeyTypeMismatch, id));
  }
  const StoredRow* found = state->latest.find(row_key_of(id, pk));
  // A missing row is not an error; the result is a default-constructed StoredRow.
  return found ? *found : StoredRow();
}

namespace {

// Only the name in the error is trimmed of Unicode whitespace; the lookup uses the name exactly as
// given.
DbError unknown_collection_name(std::string_view name) {
  return SchemaError::named(SchemaError::Kind::UnknownCollectionName, std::string(trim_unicode_whitespace(name)));
}

}  // namespace

Result<CollectionId> Database::collection_id_named(std::string_view name) const {
  std::shared_ptr<const DbState> hold;
  const DbState* state = ZARNITH_TRY(read_view(hold));
  if (auto id = state->catalog.lookup_name(name)) return *id;
  return fail(unknown_collection_name(name));
}

Result<std::shared_ptr<const CollectionInfo>> Database::collection_named(std::string_view name) const {
  std::shared_ptr<const DbState> hold;
  const DbState* state = ZARNITH_TRY(read_view(hold));
  if (auto id = state->catalog.lookup_name(name)) return state->catalog.share(*id);
  return fail(unknown_collection_name(name));
}

Result<std::vector<std::string>> Database::collection_names() const {
  std::shared_ptr<const DbState> hold;
  return ZARNITH_TRY(read_view(hold))->catalog.collection_names();
}

Result<std::vector<std::shared_ptr<const CollectionInfo>>> Database::collections() const {
  std::shared_ptr<const DbState> hold;
  return ZARNITH_TRY(read_view(hold))->catalog.collections();
}

Result<std::shared_ptr<const CollectionInfo>> Database::collection(CollectionId id) const {
  std::shared_ptr<const DbState> hold;
  const DbState* state = ZARNITH_TRY(read_view(hold));
  // An unknown id fails here, before share is reached.
  ZARNITH_CHECK(state->catalog.require(id));
  return state->catalog.share(id);
}

Result<std::uint64_t> Database::row_count(CollectionId id) const {
  std::shared_ptr<const DbState> hold;
  const DbState* state = ZARNITH_TRY(read_view(hold));
  std::uint64_t n = 0;
  // The count comes from walking every key under the collection's row prefix, so its cost grows
  // with the number of rows.
  state->latest.for_each_with_prefix(collection_row_prefix(id), [&n](const auto&, const auto&) { ++n; });
  return n;
}

Status Database::for_each_row(std::optional<CollectionId> only,
                              const std::function<bool(CollectionId, const StoredRow&)>& visit) const {
  // A copy of the view, not the database's own state: `visit` may write to this database.
  auto state = ZARNITH_TRY(view());
  // With no collection given the prefix is empty, so rows of every collection are walked; the
  // collection passed to `visit` is read back from each row key, and `visit`'s result is handed
  // back to the walk.
  state->latest.for_each_with_prefix(only ? collection_row_prefix(*only) : std::string(),
                                     [&](const std::string& key, const StoredRow& row) {
                                       return visit(collection_of_row_key(key), row);
                                     });
  return {};
}

Result<std::uint64_t> Database::file_length() const { return store_->len(); }

// Returns a copy of the catalog taken from a view.
Result<Catalog> Database::catalog() const { return ZARNITH_TRY(view())->catalog; }

Result<std::vector<StoredRow>> Database::query(const Query& query) const {
  std::shared_ptr<const DbState> hold;
  const DbState* state = ZARNITH_TRY(read_view(hold));
  return execute_query(state->catalog, state->indexes, state->latest, query);
}

Result<QueryRowIter> Database::query_iter(const Query& query,
                                          const std::optional<std::filesystem::path>& spill_location) const {
  // Uses view() even on a writable handle, so the iterator is built from a copy of the state
  // rather than the handle's own.
  auto state = ZARNITH_TRY(view());
  return execute_query_iter_with_spill_path(state->catalog, state->indexes, state->latest, query, spill_location);
}

Result<std::string> Database::explain_query(const Query& query) const {
  std::shared_ptr<const DbState> hold;
  return zarnith::explain_query(ZARNITH_TRY(read_view(hold))->catalog, query);
}

}  // namespace zarnith
