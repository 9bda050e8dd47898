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
#include "schema_json.hpp"  // json_text

namespace zarnith::tool {

nlohmann::json scalar_to_json(const ScalarValue& value);
nlohmann::json row_value_to_json(const RowValue& value);
nlohmann::json row_tree_to_json(const RowTree& tree);

}  // namespace zarnith::tool
