/*
 * Decides whether a proposed field and index list can replace a collection's current one, and
 * checks a typed model against a stored collection. classify_schema_update runs its checks in a
 * fixed order and returns the first Breaking or NeedsMigration result, else Safe.
 * validate_model_fields_against_catalog checks the primary key, then each model field, then the
 * indexes. Both use the structural type comparison and the by-name index lookup defined first.
 */
#include "catalog/schema_compat.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zarnith {
namespace {

// Linear scan: with duplicate names the first match wins, and no match gives nullptr.
const IndexDef* find_index(std::span<const IndexDef> indexes, std::string_view name) {
  auto it = std::find_if(indexes.begin(), indexes.end(), [&](const IndexDef& i) { return i.name == name; });
  return it == indexes.end() ? nullptr : &*it;
}

// Same discriminant through every Optional and List layer; at the innermost layer equal Object
// members and equal Enum variant lists.
bool types_match_structurally(const Type& a, const Type& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case TypeTag::Optional:
    // Wrappers recurse until the first other layer. Optional<List<Int64>> against
    // Optional<List<String>> goes Optional, then List, then Int64 against String, whose tags
    // differ, so the result is false.
    case TypeTag::List: return types_match_structurally(a.inner(), b.inner());
    // Object members are compared as a whole with ==, not by calling this function on each member.
    case TypeTag::Object: return a.fields() == b.fields();
    case TypeTag::Enum: return a.variants() == b.variants();
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: return true;
  }
  return true;
}

// True when every current variant name occurs in the proposed list; order and added names do not
// matter. Current {A, B} against {B, A, C} is true, against {A, C} false, and an empty current
// list is always true.
bool enum_only_gains_variants(const Type& current, const Type& proposed) {
  const auto& names = proposed.variants();
  return std::all_of(current.variants().begin(), current.variants().end(), [&](const std::string& v) {
    return std::find(names.begin(), names.end(), v) != names.end();
  });
}

}  // namespace

SchemaChange classify_schema_update(std::span<const FieldDef> current_fields, std::span<const IndexDef> current_indexes,
                                    std::span<const FieldDef> new_fields, std::span<const IndexDef> new_indexes) {
  for (const auto& f : current_fields) {
    if (!find_field_def(new_fields, f.path)) return SchemaChange::breaking("field removed: " + f.path.segments_debug());
  }
  for (const auto& f : current_fields) {
    // The first loop has already returned unless every current path is in new_fields, so this
    // lookup always finds one.
    const FieldDef& proposed = *find_field_def(new_fields, f.path);
    if (f.constraints != proposed.constraints) {
      return SchemaChange::breaking("constraints changed for field " + f.path.segments_debug());
    }
    // The relaxation applies only when both top-level tags are Enum. An Enum under Optional or
    // List goes through the structural match and must keep the same variant list.
    bool same_type = f.type.tag() == TypeTag::Enum && proposed.type.tag() == TypeTag::Enum
                         ? enum_only_gains_variants(f.type, proposed.type)
                         : types_match_structurally(f.type, proposed.type);
    if (!same_type) return SchemaChange::breaking("type changed for field " + f.path.segments_debug());
  }
  // Every current path is kept by now, and kept_in_new lists those paths in their new order.
  // Current [a, b] with new [b, c, a] gives [b, a], which differs, so the change is Breaking.
  // Brand-new paths may sit anywhere.
  std::vector<const FieldPath*> kept_in_current, kept_in_new;
  for (const auto& f : current_fields) kept_in_current.push_back(&f.path);
  for (const auto& f : new_fields) {
    if (find_field_def(current_fields, f.path)) kept_in_new.push_back(&f.path);
  }
  if (!std::equal(kept_in_current.begin(), kept_in_current.end(), kept_in_new.begin(), kept_in_new.end(),
                  [](const FieldPath* a, const FieldPath* b) { return *a == *b; })) {
    return SchemaChange::breaking("field reorder breaks positional record encoding");
  }
  for (const auto& f : new_fields) {
    // Kept fields and new Optional fields need nothing; the first other new field, in new_fields
    // order, decides.
    if (find_field_def(current_fields, f.path) || f.type.tag() == TypeTag::Optional) continue;
    SchemaChange change;
    change.kind = SchemaChange::Kind::NeedsMigration;
    change.reason = fmt::format("new required field {} needs backfill", f.path.segments_debug());
    change.path = f.path;
    // A one-segment path backfills by top-level name; a deeper path names no top-level field and
    // backfills at the full path.
    if (f.path.size() == 1) {
      change.top_level_field = f.path.first();
      change.step = MigrationStep{MigrationStep::Kind::BackfillTopLevelField, f.path.first(), {}};
    } else {
      change.step = MigrationStep{MigrationStep::Kind::BackfillFieldAtPath, {}, f.path};
    }
    return change;
  }
  for (const auto& index : current_indexes) {
    const IndexDef* proposed = find_index(new_indexes, index.name);
    // Only indexes present in both lists by name are compared; a current index absent from
    // new_indexes passes this check.
    if (proposed && (proposed->path != index.path || proposed->kind != index.kind)) {
      return SchemaChange::breaking("index changed: " + debug_quote(index.name));
    }
  }
  for (const auto& index : new_indexes) {
    // A new index of any other kind needs no migration and falls through to Safe.
    if (find_index(current_indexes, index.name) || index.kind != IndexKind::Unique) continue;
    SchemaChange change;
    change.kind = SchemaChange::Kind::NeedsMigration;
    change.reason = fmt::format("new unique index {} needs rebuild/validation", debug_quote(index.name));
    change.step = MigrationStep{MigrationStep::Kind::RebuildIndexes, {}, {}};
    return change;
  }
  return SchemaChange::safe();
}

bool indexes_match(std::span<const IndexDef> catalog_indexes, std::span<const IndexDef> model_indexes) {
  if (catalog_indexes.size() != model_indexes.size()) return false;
  return std::all_of(catalog_indexes.begin(), catalog_indexes.end(), [&](const IndexDef& c) {
    return std::any_of(model_indexes.begin(), model_indexes.end(),
                       [&](const IndexDef& m) { return m.name == c.name && m.kind == c.kind && m.path == c.path; });
  });
}

Status validate_model_fields_against_catalog(const CollectionInfo& collection, std::string_view model_primary_key,
                                             std::span<const FieldDef> model_fields,
                                             std::span<const IndexDef> model_indexes) {
  if (!collection.primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, collection.id));
  if (*collection.primary_field != model_primary_key) {
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotFound, std::string(model_primary_key)));
  }
  // Each model field must exist under its full path and match structurally, so here an Enum needs
  // the exact variant list. The unknown-field error names only the last segment, which is empty
  // for an empty path.
  for (const auto& f : model_fields) {
    const FieldDef* stored = find_field_def(collection.fields, f.path);
    if (!stored) {
      std::string last = f.path.segments().empty() ? std::string() : f.path.segments().back();
      return fail(SchemaError::named(SchemaError::Kind::RowUnknownField, std::move(last)));
    }
    if (!types_match_structurally(stored->type, f.type)) {
      return fail(FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch));
    }
  }
  // Sorted and deduplicated, so the comparison below ignores order and repeats.
  auto paths_of = [](std::span<const FieldDef> fields) {
    std::vector<FieldPath> paths;
    for (const auto& f : fields) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
  };
  auto incompatible = [](std::string message) {
    return fail(SchemaError::with_message(SchemaError::Kind::IncompatibleSchemaChange, std::move(message)));
  };
  // Every model path is in the catalog by now, so differing sets mean the catalog has extra
  // fields. Then only the model's own indexes must exist with the same kind and path, while equal
  // sets need the two index lists to match exactly.
  if (paths_of(model_fields) == paths_of(collection.fields)) {
    if (!indexes_match(collection.indexes, model_indexes)) {
      return incompatible("model index definitions do not match collection catalog");
    }
    return {};
  }
  for (const auto& index : model_indexes) {
    const IndexDef* stored = find_index(collection.indexes, index.name);
    if (!stored) return incompatible("unknown index " + debug_quote(index.name));
    if (stored->kind != index.kind || stored->path != index.path) {
      return incompatible(fmt::format("index {} does not match catalog", debug_quote(index.name)));
    }
  }
  return {};
}

}  // namespace zarnith
