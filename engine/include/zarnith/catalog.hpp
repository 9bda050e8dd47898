// A collection as the catalog describes it: its name and id, its current fields and indexes, its
// primary key field and the field list of every schema version it has had. A value; the catalog
// shares immutable copies of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnith/schema.hpp"

namespace zarnith {

struct CollectionInfo {
  std::string name;  // 1 to 1023 bytes, no surrounding white space
  CollectionId id = 0;
  std::vector<FieldDef> fields;  // the current schema
  std::vector<IndexDef> indexes;  // indexes are not versioned: only the current list exists
  // Absent only for collections created by payload version 1 records.
  std::optional<std::string> primary_field;
  // The field list of every schema version the collection has had, the current one included, so
  // that rows written under an older version can still be decoded.
  std::map<std::uint32_t, std::vector<FieldDef>> schemas;
  std::uint32_t schema_version = 1;

  // The field list registered under `version`, or nullptr when the catalog has none.
  const std::vector<FieldDef>* fields_of_version(std::uint32_t version) const {
    auto it = schemas.find(version);
    return it == schemas.end() ? nullptr : &it->second;
  }

  bool operator==(const CollectionInfo&) const = default;
};

// Whether a model (a subset or all of a collection's fields, with its indexes) still describes
// the collection: the same primary field, every model field declared with a structurally equal
// type, and indexes that match the catalog's (all of them when the model has every field).
Status validate_model_fields_against_catalog(const CollectionInfo& collection, std::string_view model_primary_key,
                                             std::span<const FieldDef> model_fields,
                                             std::span<const IndexDef> model_indexes);

}  // namespace zarnith
