// Row values as JSON, for the verbs that print rows or name them.
//
//   Bool                  true / false
//   Int64, Uint64         a number (exact)
//   Float64               a number; NaN and the infinities, which JSON cannot hold, as the texts
//                         "NaN", "Infinity" and "-Infinity"
//   String                the text
//   Bytes                 standard base64 with padding
//   Uuid                  lower-case hex in the 8-4-4-4-12 grouping
//   Timestamp             the integer microseconds since the Unix epoch
//   Null, List, Object    null, an array, an object (members in name byte order)
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "record/row_value.hpp"

namespace zarnith::tool {

nlohmann::json scalar_to_json(const ScalarValue& value);
nlohmann::json row_value_to_json(const RowValue& value);
nlohmann::json row_tree_to_json(const RowTree& tree);

// Compact JSON text of a json or ordered_json value. Stored texts are UTF-8; should one not be, its
// bad bytes are replaced rather than thrown over.
template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zarnith::tool
