// The JSON form of a collection's schema: the field list (`fields_json`) and the index list
// (`indexes_json`) as the Python layer reads and writes them. Writers only; they cannot fail.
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
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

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

}  // namespace zarnith
