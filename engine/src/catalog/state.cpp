/*
 * Holds the collections of one database state and changes them only through catalog records.
 * apply_record passes each record to create_collection or add_schema_version. Both run every check
 * before building a new CollectionInfo, so a failing record leaves both maps untouched. A creation
 * enters both maps through put, while a schema update copies the current info and replaces only
 * its by_id_ entry, so other holders of the old shared pointer keep the old info.
 */
#include "catalog/state.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace zarnith {

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Big-endian bytes make the key order follow numeric order: 255 gives 00 00 00 FF, and 256 gives
// 00 00 01 00, which sorts after it.
std::string id_key(CollectionId id) {
  return {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id)};
}

// Stops at the maximum: 4294967295 stays 4294967295.
std::uint32_t saturating_increment(std::uint32_t v) { return v == kMaxU32 ? v : v + 1; }

// A schema's field list is checked the same way whether it creates a collection or replaces its
// schema: well-formed distinct paths, then every stored regular expression.
Status check_field_list(const std::vector<FieldDef>& fields) {
  // The first failing check is returned; only Regex constraints carry a pattern to check.
  ZARNITH_CHECK(validate_field_defs(fields));
  for (const auto& field : fields) {
    for (const auto& c : field.constraints) {
      if (c.kind == ConstraintKind::Regex) ZARNITH_CHECK(reject_risky_regex_pattern(c.pattern));
    }
  }
  return {};
}

}  // namespace

bool has_top_level_field(const std::vector<FieldDef>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.path.size() == 1 && f.path.first() == name) return true;
  }
  return false;
}

Catalog Catalog::for_testing(std::vector<CollectionInfo> collections, CollectionId next_id) {
  Catalog catalog;
  for (auto& info : collections) catalog.put(std::make_shared<const CollectionInfo>(std::move(info)));
  catalog.next_id_ = next_id;
  return catalog;
}

Status Catalog::apply_record(CatalogRecordWire record) {
  if (auto* create = std::get_if<CatalogRecordWire::CreateCollection>(&record.entry)) {
    return create_collection(std::move(*create));
  }
  return add_schema_version(std::get<CatalogRecordWire::NewSchemaVersion>(std::move(record.entry)));
}

Status Catalog::create_collection(CatalogRecordWire::CreateCollection record) {
  using K = SchemaError::Kind;
  // Checked on the record's name as given, with no trimming; the limit counts bytes.
  if (record.name.empty() || record.name.size() > kMaxCollectionNameLen) {
    return fail(SchemaError::simple(K::InvalidCollectionName));
  }
  if (record.schema_version != 1) return fail(SchemaError::mismatch(K::InvalidSchemaVersion, 1, record.schema_version));
  // Once next_id has stopped at its maximum, that id is taken and matching it is not enough.
  if (record.id != next_id_ || by_id_.contains(id_key(record.id))) {
    return fail(SchemaError::mismatch(K::UnexpectedCollectionId, next_id_, record.id));
  }
  if (by_name_.contains(record.name)) return fail(SchemaError::named(K::DuplicateCollectionName, record.name));
  ZARNITH_CHECK(check_field_list(record.fields));
  // A primary field is optional, but when one is named it must be a one-segment field of the new
  // list.
  if (record.primary_field && !has_top_level_field(record.fields, *record.primary_field)) {
    return fail(SchemaError::named(K::PrimaryFieldNotFound, *record.primary_field));
  }

  auto info = std::make_shared<CollectionInfo>();
  info->name = std::move(record.name);
  info->id = record.id;
  // schemas takes a copy of the fields before the next line moves them out; in the other order it
  // would store a moved-from list.
  info->schemas.emplace(1, record.fields);
  info->fields = std::move(record.fields);
  info->indexes = std::move(record.indexes);
  info->primary_field = std::move(record.primary_field);
  info->schema_version = 1;
  put(std::move(info));
  // record.id equals next_id_ here. At the maximum, next_id_ stays put, and the by_id_ check above
  // then rejects every later creation.
  next_id_ = saturating_increment(record.id);
  return {};
}

Status Catalog::add_schema_version(CatalogRecordWire::NewSchemaVersion record) {
  using K = SchemaError::Kind;
  const CollectionInfo* current = get(record.id);
  if (!current) return fail(SchemaError::with_id(K::UnknownCollection, record.id));
  // Versions must be consecutive: current 3 needs record 4. Once schema_version is at its maximum,
  // the expected value equals it, and the insert_or_assign below then replaces that version's
  // fields.
  std::uint32_t expected = saturating_increment(current->schema_version);
  if (record.schema_version != expected) {
    return fail(SchemaError::mismatch(K::InvalidSchemaVersion, expected, record.schema_version));
  }
  ZARNITH_CHECK(check_field_list(record.fields));
  // The primary field itself cannot change here, so the new fields must still hold it at top
  // level.
  if (current->primary_field && !has_top_level_field(record.fields, *current->primary_field)) {
    return fail(SchemaError::named(K::PrimaryFieldMissingInSchema, *current->primary_field));
  }

  auto info = std::make_shared<CollectionInfo>(*current);
  info->schema_version = record.schema_version;
  info->schemas.insert_or_assign(record.schema_version, record.fields);
  info->fields = std::move(record.fields);
  info->indexes = std::move(record.indexes);
  // The name is unchanged, so by_name_ needs no update.
  by_id_.set(id_key(record.id), std::move(info));
  return {};
}

void Catalog::put(SharedInfo info) {
  // The key is read before info is moved into the map, because a moved-from shared_ptr is null.
  std::string key = id_key(info->id);
  by_name_.set(info->name, info->id);
  by_id_.set(std::move(key), std::move(info));
}

std::optional<CollectionId> Catalog::lookup_name(std::string_view name) const {
  const CollectionId* id = by_name_.find(trim_unicode_whitespace(name));
  return id ? std::optional<CollectionId>(*id) : std::nullopt;
}

const CollectionInfo* Catalog::get(CollectionId id) const {
  const SharedInfo* info = by_id_.find(id_key(id));
  return info ? info->get() : nullptr;
}

Result<const CollectionInfo*> Catalog::require(CollectionId id) const {
  if (const CollectionInfo* info = get(id)) return info;
  return fail(SchemaError::with_id(SchemaError::Kind::UnknownCollection, id));
}

std::shared_ptr<const CollectionInfo> Catalog::share(CollectionId id) const {
  const SharedInfo* info = by_id_.find(id_key(id));
  return info ? *info : nullptr;
}

std::vector<std::shared_ptr<const CollectionInfo>> Catalog::collections() const {
  std::vector<SharedInfo> out;
  out.reserve(by_id_.size());
  for (auto [key, info] : by_id_) out.push_back(info);
  return out;
}

std::vector<std::string> Catalog::collection_names() const {
  std::vector<std::string> out;
  out.reserve(by_name_.size());
  for (auto [name, id] : by_name_) out.push_back(name);
  return out;
}

bool Catalog::operator==(const Catalog& o) const {
  // by_name_ is compared only by size. Under the invariant that both maps hold the same
  // collections, its contents follow from by_id_.
  if (next_id_ != o.next_id_ || by_id_.size() != o.by_id_.size() || by_name_.size() != o.by_name_.size()) return false;
  for (auto [key, info] : by_id_) {
    const SharedInfo* other = o.by_id_.find(key);
    // Collections compare by value, not by pointer, so separately built catalogs with equal
    // contents are equal.
    if (!other || !(**other == *info)) return false;
  }
  return true;
}

Result<std::string> normalize_collection_name(std::string_view name) {
  // Length is measured after trimming: a name of only white space trims to empty and is rejected.
  std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty() || trimmed.size() > kMaxCollectionNameLen) {
    return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  }
  return std::string(trimmed);
}

}  // namespace zarnith
