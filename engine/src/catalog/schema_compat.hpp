// Schema evolution rules: how a proposed schema compares with the current one.
//
// Checks, in order; the first failure decides (which field or index a reason names, when several
// fail one check, is the order of the lists):
//   1 every current field still exists                        else Breaking "field removed: [..]"
//   2 kept fields keep their constraints and type (an Enum may gain variants when it is the field's
//     own type)                                                 else Breaking
//   3 kept fields keep their relative order                   else Breaking
//   4 a new field that is not Optional                        NeedsMigration (backfill)
//   5 kept indexes keep their path and kind                   else Breaking "index changed: .."
//   6 a new unique index                                       NeedsMigration (rebuild)
//   7 otherwise                                                Safe
// A NeedsMigration change names the step it calls for: a backfill of the new field (top-level or at
// its path) or a rebuild of the collection's indexes; the other kinds name none.
#pragma once

#include "catalog/state.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

SchemaChange classify_schema_update(std::span<const FieldDef> current_fields, std::span<const IndexDef> current_indexes,
                                    std::span<const FieldDef> new_fields, std::span<const IndexDef> new_indexes);

// Same length, and every catalog index has a model index of the same name, kind and path.
bool indexes_match(std::span<const IndexDef> catalog_indexes, std::span<const IndexDef> model_indexes);

// validate_model_fields_against_catalog is declared with CollectionInfo (zarnith/catalog.hpp): the
// Python module's typed models call it.

}  // namespace zarnith
