// The catalog: the collections of one database state, their schema versions, indexes and primary
// keys. It changes only by applying catalog records, the same checks whether a record was just
// built by a catalog operation or is being replayed from the log, so a log accepted once is
// accepted again on reopen.
//
// Invariants: `by_id` and `by_name` hold the same collections; names and ids are unique; every id
// is below `next_id`, except that `next_id` stops at 4294967295 and then no further collection can
// be created. A collection's `fields` always equal its `schemas` entry under `schema_version`.
//
// A catalog is a value that is copied at every transaction begin and for every published state,
// so copies must be cheap: both maps are persistent maps (a copy is O(1)) and each collection is
// an immutable, shared CollectionInfo that an update replaces rather than changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/persistent_map.hpp"
#include "catalog/codec.hpp"
#include "zarnith/catalog.hpp"
#include "zarnith/error.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

// The name every operation uses for a collection name given by a caller: trimmed, and then 1 to
// 1023 bytes long, else the schema error InvalidCollectionName.
Result<std::string> normalize_collection_name(std::string_view name);

// True when one field of `fields` has the one-segment path `name`.
bool has_top_level_field(const std::vector<FieldDef>& fields, std::string_view name);

class Catalog {
 public:
  // Empty; the first collection created must carry id 1.
  Catalog() = default;

  // For tests that need a catalog near its limits: installs `collections` and `next_id` without
  // any check, so the caller keeps the invariants above.
  static Catalog for_testing(std::vector<CollectionInfo> collections, CollectionId next_id);

  // Applies the whole record or, on error, nothing.
  Status apply_record(CatalogRecordWire record);

  // The id of the collection named `name` after trimming white space from both ends (no length
  // rule applies).
  std::optional<CollectionId> lookup_name(std::string_view name) const;
  // The collection, or nullptr. The pointee is immutable and stays valid while this catalog is
  // unchanged; `share` keeps it alive beyond that.
  const CollectionInfo* get(CollectionId id) const;
  // The collection, or the schema error UnknownCollection.
  Result<const CollectionInfo*> require(CollectionId id) const;
  std::shared_ptr<const CollectionInfo> share(CollectionId id) const;

  // All collections, ascending by id.
  std::vector<std::shared_ptr<const CollectionInfo>> collections() const;
  // All names, ascending in byte order.
  std::vector<std::string> collection_names() const;

  CollectionId next_id() const { return next_id_; }
  std::size_t size() const { return by_id_.size(); }

  bool operator==(const Catalog& o) const;

 private:
  using SharedInfo = std::shared_ptr<const CollectionInfo>;

  Status create_collection(CatalogRecordWire::CreateCollection record);
  Status add_schema_version(CatalogRecordWire::NewSchemaVersion record);
  void put(SharedInfo info);

  // Keyed by the id as 4 big-endian bytes, so that key order is id order.
  PersistentMap<SharedInfo> by_id_;
  PersistentMap<CollectionId> by_name_;
  CollectionId next_id_ = 1;
};

}  // namespace zarnith
