// Row values as JSON, as the command-line tool prints rows and names them.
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

#include "zarnith/row_value.hpp"
#include "zarnith/schema_json.hpp"  // json_text

namespace zarnith {

nlohmann::json scalar_to_json(const ScalarValue& value);
nlohmann::json row_value_to_json(const RowValue& value);
nlohmann::json row_tree_to_json(const RowTree& tree);

}  // namespace zarnith
