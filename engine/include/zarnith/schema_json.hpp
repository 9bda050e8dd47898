// The JSON form of a collection's schema: the field list (`fields_json`) and the index list
// (`indexes_json`) as the Python layer reads and writes them. Writers cannot fail; readers stop at
// the first problem and return its message, which the Python layer raises as ValueError.
//
// Values are built as nlohmann::json objects, whose keys are kept in ascending byte order, and
// texts are their compact serialisation (no white space):
//   field       {"constraints": [...], "path": ["a", "b"], "type": T}; "constraints" only when the
//               field has at least one
//   type        "bool" "int64" "uint64" "float64" "string" "bytes" "uuid" "timestamp", or
//               {"optional": T} {"list": T} {"object": [field, ...]} {"enum": ["name", ...]}
//   constraint  one key: "min_i64" "max_i64" "min_u64" "max_u64" "min_f64" "max_f64"
//               "min_length" "max_length" with the number, "regex" with the pattern, "email" "url"
//               "nonempty" with true
//   index       {"kind": "unique" | "index", "name": "...", "path": [...]}
// A float bound that is NaN or infinite has no JSON number and is written as null.
//
// Readers accept more than writers write:
//   - keys of a field or index object other than those above are ignored;
//   - a composite type object is decided by the first of "optional", "list", "object", "enum" that
//     it has ("object" and "enum" only with an array value), other keys ignored;
//   - a constraint object is decided by the first key, in the order listed above, whose value has
//     the kind that key needs (a 64-bit integer in range, any number, a string, or true);
//   - an index kind may also be "non_unique"; an index name is trimmed of Unicode white space.
// Reading a writer's output gives back the lists it was written from (a NaN or infinite float bound
// aside, which reads as an unknown constraint shape). Readers do not check the list as a whole
// (distinct paths and the like); registering the schema does.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarnith/schema.hpp"

namespace zarnith {

nlohmann::json ty_to_json(const Type& type);
nlohmann::json constraint_to_json(const Constraint& constraint);
nlohmann::json field_to_json(const FieldDef& field);
nlohmann::json fields_to_json(std::span<const FieldDef> fields);
nlohmann::json index_to_json(const IndexDef& index);
nlohmann::json indexes_to_json(std::span<const IndexDef> indexes);

// Compact JSON text (no white space) of a json or ordered_json value. Texts here are UTF-8; should
// one not be, its bad bytes are replaced rather than thrown over.
template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The texts of the lists above.
std::string schema_to_fields_json(std::span<const FieldDef> fields);
std::string schema_to_indexes_json(std::span<const IndexDef> indexes);

// The field list of a `fields_json` text.
std::expected<std::vector<FieldDef>, std::string> fields_from_json(std::string_view text);
// The index list of an `indexes_json` text; each index path must name a scalar or enum field of
// `fields` (the field list the indexes are registered with).
std::expected<std::vector<IndexDef>, std::string> indexes_from_json(std::string_view text,
                                                                    std::span<const FieldDef> fields);

}  // namespace zarnith
