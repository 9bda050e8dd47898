/*
 * Converts row values into nlohmann::json for printing. row_tree_to_json sends each member through
 * row_value_to_json, which recurses into lists and objects and hands scalars to scalar_to_json,
 * which picks an encoding from the variant alternative the value holds. Helper functions turn
 * bytes into padded base64, a Uuid into dashed lower-case hex, and NaN or the infinities into
 * strings, since JSON numbers cannot hold them.
 */
#include "row_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zarnith::tool {
namespace {

using Json = nlohmann::json;

// Each group of up to three bytes becomes four characters. A group of n bytes yields n+1 alphabet
// characters, and the rest of the four are '=': one trailing byte gives two characters and "==",
// and two trailing bytes give three characters and "=".
std::string base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes, so 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The group holds 24 bits, first byte highest; character k takes the six bits starting at bit
    // 18-6k.
    std::uint32_t group = bytes[i] << 16;
    if (n > 1) group |= bytes[i + 1] << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

std::string uuid_text(const Uuid& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give hex runs of 8, 4, 4, 4 and 12 digits for 16 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid.bytes[i]);
  }
  return out;
}

Json float_to_json(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

}  // namespace

Json scalar_to_json(const ScalarValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        // A Timestamp becomes its integer microseconds; every alternative not named here (bool,
        // the integers, strings) converts to JSON directly.
        if constexpr (std::is_same_v<T, double>) return float_to_json(v);
        else if constexpr (std::is_same_v<T, Bytes>) return base64(v);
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
  // Reached only for a kind outside the enumerators listed in the switch.
  return nullptr;
}

Json row_tree_to_json(const RowTree& tree) {
  Json out = Json::object();
  // A name that appears twice keeps the later value; the default nlohmann::json object orders
  // members by name.
  for (const auto& [name, value] : tree) out[name] = row_value_to_json(value);
  return out;
}

}  // namespace zarnith::tool
