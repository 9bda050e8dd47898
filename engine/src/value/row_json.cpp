/*
 * Converts row values to nlohmann JSON. row_tree_to_json builds one object per tree, and
 * row_value_to_json dispatches on the value's kind and recurses into lists and objects.
 * scalar_to_json maps each scalar alternative to a JSON value.
 */
#include "zarnith/row_json.hpp"

#include <cmath>

#include "zarnith/text_forms.hpp"

namespace zarnith {
namespace {

using Json = nlohmann::json;

Json float_to_json(double v) {
  // JSON numbers cannot hold NaN or infinities, so these become the strings NaN, Infinity and
  // -Infinity; finite values stay numbers.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

}  // namespace

Json scalar_to_json(const ScalarValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        // Bytes become base64 text, a Uuid its text form and a Timestamp its micros integer; every
        // other alternative is handed to the JSON constructor as is.
        if constexpr (std::is_same_v<T, double>) return float_to_json(v);
        else if constexpr (std::is_same_v<T, Bytes>) return base64_text(v);
        else if constexpr (std::is_same_v<T, Uuid>) return uuid_text(v);
        else if constexpr (std::is_same_v<T, Timestamp>) return v.micros;
        else return v;
      },
      value.storage());
}

Json row_value_to_json(const RowValue& value) {
  switch (value.kind()) {
    case RowValue::Kind::Scalar: return scalar_to_json(*value.scalar());
    case RowValue::Kind::Null: return nullptr;
    case RowValue::Kind::List: {
      Json out = Json::array();
      for (const auto& item : *value.list()) out.push_back(row_value_to_json(item));
      return out;
    }
    case RowValue::Kind::Object: return row_tree_to_json(*value.object());
  }
  return nullptr;
}

Json row_tree_to_json(const RowTree& tree) {
  Json out = Json::object();
  // Each tree entry becomes a member under its own name.
  for (const auto& [name, value] : tree) out[name] = row_value_to_json(value);
  return out;
}

}  // namespace zarnith
